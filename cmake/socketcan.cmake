# libsocketcan reads and sets a SocketCAN interface's bit rate and state over netlink for
# the Linux backend (Debian: libsocketcan-dev). Without it the backend cannot check that
# the bus runs at the rate the user asked for, so its absence stops the configuration.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBSOCKETCAN QUIET IMPORTED_TARGET libsocketcan)
endif()
if(LIBSOCKETCAN_FOUND)
  target_link_libraries(tavrin_can PRIVATE PkgConfig::LIBSOCKETCAN)
else()
  find_path(LIBSOCKETCAN_INCLUDE_DIR libsocketcan.h)
  find_library(LIBSOCKETCAN_LIBRARY socketcan)
  if(NOT LIBSOCKETCAN_INCLUDE_DIR OR NOT LIBSOCKETCAN_LIBRARY)
    message(FATAL_ERROR "libsocketcan not found: install libsocketcan-dev (Debian, Ubuntu)")
  endif()
  target_include_directories(tavrin_can PRIVATE ${LIBSOCKETCAN_INCLUDE_DIR})
  target_link_libraries(tavrin_can PRIVATE ${LIBSOCKETCAN_LIBRARY})
endif()
