# What `cmake --install` adds beside the binary and the man page, and the
# Debian package that `cpack -G DEB` makes of all three.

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

set(CPACK_PACKAGE_NAME dovecote)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serve a directory tree over plain HTTP/1.0 and HTTP/1.1")
set(CPACK_PACKAGE_DESCRIPTION "dovecote shares one folder, read-only, with browsers, download tools
and video players: files, index pages, directory listings, redirects,
conditional and byte-range replies, with one access log line per request.
It speaks plain HTTP only; put it behind a TLS proxy where traffic must be
encrypted. The template unit dovecote@.service runs it as a sandboxed service.")
set(DOVECOTE_PACKAGE_CONTACT "dovecote developers <dovecote@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${DOVECOTE_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
# Depends is computed by dpkg-shlibdeps from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
