# The layers of dovecote as static libraries, one per folder, each made of
# every source file in it but for a main.cpp, which is the program's entry
# and not the library's. Included by the top-level project and by the
# fuzzers' project, so that both build the same libraries from the same list.
# The base layer, core/, builds without Asio, so the responder and its tests
# never pull in the event loop.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH DOVECOTE_ROOT)

find_package(Threads REQUIRED)

function(dovecote_layer name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${DOVECOTE_ROOT}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${DOVECOTE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

dovecote_layer(dovecote_core core Threads::Threads)
dovecote_layer(dovecote_transport transport dovecote_core)
# Every file that includes Asio must see the same settings (they change its
# types), so they go with the library to whatever links it. A request runs a
# chain of some six coroutine frames; Asio keeps two freed frames per thread
# for reuse by default, so most frames of every request went to malloc.
target_compile_definitions(dovecote_transport PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for co_await under clang only beside libc++'s
  # <experimental/coroutine>; with libstdc++'s <coroutine> it must be told.
  target_compile_definitions(dovecote_transport PUBLIC ASIO_HAS_CO_AWAIT=1)
endif()
dovecote_layer(dovecote_responder responder dovecote_core)
dovecote_layer(dovecote_server server dovecote_responder dovecote_transport)
dovecote_layer(dovecote_command dovecote dovecote_server)
