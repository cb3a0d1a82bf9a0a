# SPDX-License-Identifier: Apache-2.0
# Who the project is and where it lives: the package's name, the address
# that maintains it and takes bug reports (which --version shows), its home
# page. Included before the targets, which show some of it.

set(RAXAS_PACKAGE_NAME raxas-scannererror)
# The project's own domain: the package's home page and the address that
# maintains it and takes bug reports are under it. example.org stands in
# until the project has a domain of its own; this is the one place to change.
set(RAXAS_PROJECT_DOMAIN "raxas.example.org"
  CACHE STRING "The project's domain: home page and maintainers' address")
set(RAXAS_PACKAGE_ADDRESS "${RAXAS_PACKAGE_NAME}@${RAXAS_PROJECT_DOMAIN}")
set(RAXAS_PACKAGE_MAINTAINER "RAXAS scanner-error maintainers <${RAXAS_PACKAGE_ADDRESS}>")
set(RAXAS_HOMEPAGE "https://${RAXAS_PROJECT_DOMAIN}/${RAXAS_PACKAGE_NAME}/")
# The Debian revision of the package: its version is PROJECT_VERSION-this.
set(RAXAS_PACKAGE_RELEASE 1)
