# What `cmake --install` adds beside the binary and the man page.

# The systemd unit names the binary by its installed path, which is known only
# while installing (the --prefix of cmake --install, or /usr in the package).
# Each prefix gets its own copy in the build tree, so that installs into
# different prefixes can run side by side.
set(DOVECOTE_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/dovecote@.service.in)
set(DOVECOTE_UNIT_DIR ${CMAKE_BINARY_DIR}/systemd)
string(CONFIGURE [[
  string(MD5 prefix_id "${CMAKE_INSTALL_PREFIX}")
  set(DOVECOTE_BINARY "${CMAKE_INSTALL_PREFIX}/bin/dovecote")
  configure_file("@DOVECOTE_UNIT_TEMPLATE@" "@DOVECOTE_UNIT_DIR@/${prefix_id}/dovecote@.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "@DOVECOTE_UNIT_DIR@/${prefix_id}/dovecote@.service")
]] unit_install @ONLY)
install(CODE "${unit_install}")
