# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, and how the installed programs find one
# another:
#
#   bin/raxas-host, bin/bootrom-classify        the tools
#   <libdir>/raxas/libraxas_scannererror.so     the module
#   <libdir>/raxas/lib*.so, kemo.quast.dll      the platform libraries
#   share/man/man1/<tool>.1.gz                  a man page for each tool (roff)
#   share/doc/raxas-scannererror/               README.md (the user's guide), examples/, copyright,
#                                               changelog.gz, changelog.Debian.gz
#   share/bash-completion/completions/<tool>    bash completion of each tool
#   <systemd unit dir>/raxas-host-serve.service raxas-host serve as a service,
#   <sysconfdir>/default/raxas-host-serve       and its scenario and options
#
# The module and the platform libraries share a folder of the project's own,
# out of the system's library path: the module finds its platform libraries
# there through its RUNPATH of $ORIGIN, the tools through a RUNPATH relative
# to their own folder, and raxas-host finds the module there by default. All
# paths are relative, so the tree works wherever it is installed or unpacked.
# Tests, fuzzers, benchmarks, the static libraries and the stand-ins' headers
# stay out: no one builds against the stand-ins outside this project.

# The package's name, maintainer, home page and revision: cmake/ProjectInfo.cmake.
# The documentation folder carries the package's name, as Debian wants it.
set(CMAKE_INSTALL_DOCDIR "share/doc/${RAXAS_PACKAGE_NAME}"
  CACHE PATH "Documentation (README, examples)")
include(GNUInstallDirs)

set(RAXAS_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/raxas")
file(RELATIVE_PATH RAXAS_MODULE_DIR_FROM_BIN
  "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}/raxas")

set(RAXAS_PLATFORM_LIBRARIES ao pelori quast raxai raxaiscannererror systemconfig velm)
set(RAXAS_TOOLS raxas-host bootrom-classify)

# DefaultModulePath() looks for the module in this folder, relative to the
# installed raxas-host's, when it is not beside the executable.
target_compile_definitions(raxas-host PRIVATE
  RAXAS_HOST_MODULE_DIR="${RAXAS_MODULE_DIR_FROM_BIN}")

# The tools and the platform libraries are linked with the module's
# hardening: full RELRO (the GOT read-only once every symbol has been bound
# at start) and no executable stack. The tools are position-independent
# executables, whatever the compiler's default.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
foreach(target IN LISTS RAXAS_TOOLS RAXAS_PLATFORM_LIBRARIES)
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endforeach()
set_target_properties(${RAXAS_TOOLS} PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  INSTALL_RPATH "$ORIGIN/${RAXAS_MODULE_DIR_FROM_BIN}")

install(TARGETS ${RAXAS_TOOLS}
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# Shared objects need no execute permission; Debian installs them 0644.
install(TARGETS raxas_scannererror ${RAXAS_PLATFORM_LIBRARIES}
  LIBRARY DESTINATION "${RAXAS_INSTALL_LIBDIR}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Stripped (cpack, `cmake --install --strip`) as Debian's dh_strip strips:
# besides the symbols and the debugging information that CMake's strip
# removes, the compiler's .comment and the .note section go; a shared object
# keeps only the symbols that linking against it needs (--strip-unneeded).
# The build ID (.note.gnu.build-id) stays.
set(_strip_commands)
foreach(target IN LISTS RAXAS_TOOLS)
  string(APPEND _strip_commands
    "  list(APPEND _files \"\${_prefix}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")\n")
endforeach()
foreach(target IN LISTS RAXAS_PLATFORM_LIBRARIES ITEMS raxas_scannererror)
  string(APPEND _strip_commands
    "  list(APPEND _libraries \"\${_prefix}/${RAXAS_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\")\n")
endforeach()
install(CODE "
if(CMAKE_INSTALL_DO_STRIP)
  set(_prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_files)
  set(_libraries)
${_strip_commands}
  foreach(_file IN LISTS _files _libraries)
    set(_unneeded)
    list(FIND _libraries \"\${_file}\" _library)
    if(_library GREATER -1)
      set(_unneeded --strip-unneeded)
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \${_unneeded} \"\${_file}\" RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR \"strip \${_file} failed (\${_status})\")
    endif()
  endforeach()
endif()")

# The user's guide, for the installed layout (the repository's README.md is
# the developer's, about the sources and the build tree).
install(FILES packaging/doc/README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The licence as Debian wants it (machine-readable copyright) and the
# changelogs made from CHANGELOG.md (cmake/Changelog.cmake).
configure_file(packaging/debian/copyright.in "${PROJECT_BINARY_DIR}/doc/copyright" @ONLY)
set(_changelogs "${PROJECT_BINARY_DIR}/doc/changelog.gz" "${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz")
add_custom_command(
  OUTPUT ${_changelogs}
  COMMAND ${CMAKE_COMMAND}
    "-DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md" "-DOUTPUT_DIR=${PROJECT_BINARY_DIR}/doc"
    "-DPACKAGE=${RAXAS_PACKAGE_NAME}" "-DRELEASE=${RAXAS_PACKAGE_RELEASE}"
    "-DMAINTAINER=${RAXAS_PACKAGE_MAINTAINER}"
    -P "${PROJECT_SOURCE_DIR}/cmake/Changelog.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/cmake/Changelog.cmake"
  COMMENT "Making the package's changelogs from CHANGELOG.md"
  VERBATIM)
add_custom_target(raxas_changelogs ALL DEPENDS ${_changelogs})
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" ${_changelogs}
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY examples/ DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
# lintian's overrides, each with the reason it is one.
install(FILES packaging/debian/lintian-overrides
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${RAXAS_PACKAGE_NAME}")

# The man pages, written by hand in roff (packaging/man/<tool>.1.in), with
# the version, the installed paths and a date filled in: SOURCE_DATE_EPOCH's
# when it is set, else the latest release's in CHANGELOG.md, so that the same
# sources give the same pages. gzip -9n as Debian wants it (no name or time
# in the header).
set(_man_dir "${PROJECT_BINARY_DIR}/man")
set(_man_pages)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP RAXAS_MAN_DATE "%Y-%m-%d" UTC)  # CMake honours SOURCE_DATE_EPOCH
else()
  file(STRINGS CHANGELOG.md _release REGEX "^## [^ ]+ - [0-9-]+$" LIMIT_COUNT 1)
  string(REGEX REPLACE "^## [^ ]+ - " "" RAXAS_MAN_DATE "${_release}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG.md)
# Paths as roff text: a plain hyphen may be typeset as a hyphen sign.
string(REPLACE "-" "\\-" RAXAS_MAN_MODULE
  "${CMAKE_INSTALL_FULL_LIBDIR}/raxas/libraxas_scannererror.so")
string(REPLACE "-" "\\-" RAXAS_MAN_EXAMPLES "${CMAKE_INSTALL_FULL_DOCDIR}/examples")
string(REPLACE "-" "\\-" RAXAS_MAN_DOC "${CMAKE_INSTALL_FULL_DOCDIR}")
string(REPLACE "-" "\\-" RAXAS_MAN_DEFAULTS "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/raxas-host-serve")
foreach(tool IN LISTS RAXAS_TOOLS)
  set(_page "${_man_dir}/${tool}.1")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/man/${tool}.1.in" "${_page}" @ONLY)
  add_custom_command(
    OUTPUT "${_page}.gz"
    COMMAND gzip -9nkf "${_page}"
    DEPENDS "${_page}"
    COMMENT "Compressing the man page of ${tool}"
    VERBATIM)
  list(APPEND _man_pages "${_page}.gz")
endforeach()
add_custom_target(raxas_man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# raxas-host serve as a system service, with its settings in
# /etc/default/raxas-host-serve. Installed, never enabled: nothing in the
# package starts it. Under /usr the unit goes where this system's systemd
# keeps the packages' units; elsewhere under the prefix.
set(RAXAS_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(_unit_dir systemd systemdsystemunitdir)
    if(_unit_dir)
      set(RAXAS_SYSTEMD_UNIT_DIR "${_unit_dir}")
    endif()
  endif()
endif()
set(RAXAS_SERVE_DEFAULTS "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/raxas-host-serve")
set(RAXAS_HOST_PATH "${CMAKE_INSTALL_FULL_BINDIR}/raxas-host")
configure_file(packaging/systemd/raxas-host-serve.service.in
  "${PROJECT_BINARY_DIR}/systemd/raxas-host-serve.service" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/systemd/raxas-host-serve.service"
  DESTINATION "${RAXAS_SYSTEMD_UNIT_DIR}")
install(FILES packaging/systemd/raxas-host-serve.default
  DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default" RENAME raxas-host-serve)

# Bash completion: bash-completion loads completions/<command> on the first
# completion of the command. One file completes both tools.
foreach(tool IN LISTS RAXAS_TOOLS)
  install(FILES packaging/completion/raxas-host.bash
    DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME "${tool}")
endforeach()
