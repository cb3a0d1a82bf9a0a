# SPDX-License-Identifier: Apache-2.0
# The Debian package of what cmake/Install.cmake installs (`cpack -G DEB`,
# or scripts/package.sh, which builds it with the package preset). Its
# dependencies are those dpkg-shlibdeps finds for the programs and libraries
# in it; the platform libraries in the project's own library folder are the
# package's own, and are declared to dpkg-shlibdeps as private.

# The maintainer, the home page and the Debian revision are set with the
# project's domain in cmake/Install.cmake.

set(CPACK_PACKAGE_NAME "${RAXAS_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "RAXAS")
set(CPACK_PACKAGE_CONTACT "${RAXAS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "scanner-error module of the print-controller platform, with its tools")
# The long description as Debian shows it: lines under 80 characters, an
# empty line between paragraphs.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A plug-in module of the print-controller platform that tracks the errors"
  "of the document scanner attached to the printing engine (feeder cover"
  "open, feeder jams with their location codes, feeder alerts, errors that"
  "the engine reports) and serves them to the clients of the platform's"
  "scanner-error service; with stand-ins of the platform's libraries."
  ""
  "raxas-host loads the module and replays scenarios of engine and client"
  "events, writing what the clients see as JSON Lines. bootrom-classify"
  "classifies boot-ROM console text into message types.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RAXAS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${RAXAS_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${RAXAS_HOMEPAGE}")
# What serving a scanner and watching its status page are tried with: the
# scan client with its eSCL backend, and a browser.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sane-utils, sane-airscan, chromium, snmpd")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the package's staging folder: the private folder is
# given relative to it.
string(REGEX REPLACE "^/+" "" _private_dir "${CMAKE_INSTALL_FULL_LIBDIR}/raxas")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_private_dir}")

# The settings in /etc are the administrator's: dpkg keeps their changes.
file(WRITE "${PROJECT_BINARY_DIR}/debian/conffiles" "${RAXAS_SERVE_DEFAULTS}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
