# Runs first at install time. The prefix goes unquoted into unit files, a
# D-Bus service file, a desktop entry and a file:// address: a prefix that
# any of them would read differently is refused before anything is installed,
# rather than installed half-working.
if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/[A-Za-z0-9._+/@-]*$")
  message(FATAL_ERROR "Crambler's install prefix must be an absolute path of letters, digits and ._+-@/ only: "
    "${CMAKE_INSTALL_PREFIX}")
endif()
