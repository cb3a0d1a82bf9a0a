# SPDX-License-Identifier: Apache-2.0
# Compiler settings shared by every target of the project, carried by the
# interface target raxas::options.
add_library(raxas_options INTERFACE)
add_library(raxas::options ALIAS raxas_options)
target_compile_features(raxas_options INTERFACE cxx_std_20)
target_compile_options(raxas_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror=format-security
  $<$<BOOL:${RAXAS_WERROR}>:-Werror>)
# The clang builds (the clang, sanitizer and fuzz presets) check the thread
# annotations of thread_annotations.h, the lock order among them included.
target_compile_options(raxas_options INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Wthread-safety-beta>)

if(RAXAS_SANITIZE)
  set(_san -fsanitize=${RAXAS_SANITIZE} -fno-omit-frame-pointer)
  if(RAXAS_SANITIZE MATCHES "address|undefined")
    list(APPEND _san -fno-sanitize-recover=all)
  endif()
  target_compile_options(raxas_options INTERFACE ${_san})
  target_link_options(raxas_options INTERFACE ${_san})
endif()

# Fuzz builds give coverage feedback from all of the project's code, not only
# from the fuzz targets' own sources.
if(RAXAS_BUILD_FUZZERS)
  target_compile_options(raxas_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Hardening: a stack protector everywhere, fortified libc calls in optimised
# builds. _FORTIFY_SOURCE needs optimisation, and is left out of sanitizer
# builds, whose interceptors it would bypass.
target_compile_options(raxas_options INTERFACE -fstack-protector-strong)
if(NOT RAXAS_SANITIZE)
  target_compile_options(raxas_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

# Adds a GoogleTest executable linked with GoogleMock and registers its tests.
function(raxas_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE raxas::options GTest::gmock_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
