# Runs at install time (from cmake_install.cmake), so that the service files
# name the programs where `cmake --install --prefix` really puts them, not
# where the build was configured to put them.
# Needs CRAMBLE_PACKAGING_DIR, CRAMBLE_PACKAGING_OUT, PROJECT_VERSION and
# CRAMBLE_FUSERMOUNT from the install step.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")

set(CRAMBLE_HELPER_PATH "${prefix}/lib/crambler/helper/crambler-helper")
set(CRAMBLE_CRAMBLEFS_PATH "${prefix}/bin/cramblefs")
set(CRAMBLE_FEED_URL "file://${prefix}/share/crambler/UpdateFeed.plist")

# Made in a folder of this install's own: installs into other prefixes may
# run from the same build at the same time.
string(RANDOM LENGTH 12 unique)
set(made "${CRAMBLE_PACKAGING_OUT}/install-${unique}")

# template, destination below the prefix
set(files
  "crambler-helper.service.in" "share/systemd/user"
  "cramblefs@.service.in" "share/systemd/user"
  "com.brisvalenton.CramblerHelper.service.in" "share/dbus-1/services"
  "crambler-helper.desktop.in" "etc/xdg/autostart"
  "Info.plist.in" "share/crambler")
while(files)
  list(POP_FRONT files template destination)
  string(REGEX REPLACE "\\.in$" "" name "${template}")
  configure_file("${CRAMBLE_PACKAGING_DIR}/${template}" "${made}/${name}" @ONLY)
  file(INSTALL DESTINATION "${prefix}/${destination}" TYPE FILE FILES "${made}/${name}")
endwhile()
file(REMOVE_RECURSE "${made}")

# Enabled as a package enables it: the session's user manager starts the
# helper at login without a `systemctl --user enable`.
set(wants "$ENV{DESTDIR}${prefix}/share/systemd/user/default.target.wants")
file(MAKE_DIRECTORY "${wants}")
file(CREATE_LINK "../crambler-helper.service" "${wants}/crambler-helper.service" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${wants}/crambler-helper.service")
message(STATUS "Installing: ${wants}/crambler-helper.service")
