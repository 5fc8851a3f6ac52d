# `cpack -G DEB` in the build folder: zuvo_<version>_amd64.deb holding what `cmake --install`
# installs, under /usr, with its library dependencies found in the programs by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME zuvo)
set(CPACK_PACKAGE_VENDOR "The Zuvo developers")
set(CPACK_PACKAGE_CONTACT "The Zuvo developers <zuvo@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://zuvo.example.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files to nearby computers and phones, end-to-end encrypted")
set(CPACK_PACKAGE_DESCRIPTION
  "Zuvo moves files between nearby computers and phones: no server, no account, no cloud. \
Devices find each other on the local network, and every batch travels end-to-end encrypted \
over a direct TCP connection once the receiving side has accepted it.\n\
This package holds the desktop application (zuvo), its command-line front end (zuvo-cli) \
and the Send with Zuvo entry of the common file managers.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installed with DESTDIR and the prefix /usr, so the desktop entries name /usr, not the staging
# folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs Qt's platform plugins, which no program links to.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# DNS-SD needs the Avahi daemon, ".local" names need nss-mdns; libsodium is loaded at run time
# when present (the built-in cipher serves otherwise).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, libnss-mdns, libsodium23")

# The ufw profile lives under /etc: a conffile, so that an upgrade keeps a profile changed by hand.
file(WRITE ${CMAKE_BINARY_DIR}/deb-control/conffiles "/etc/ufw/applications.d/zuvo\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
