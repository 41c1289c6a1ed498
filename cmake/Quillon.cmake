# Shared build settings for every Quillon target.

add_library(quillon_build_flags INTERFACE)
target_compile_options(quillon_build_flags INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLON_WERROR)
  target_compile_options(quillon_build_flags INTERFACE -Werror)
endif()
target_include_directories(quillon_build_flags INTERFACE ${PROJECT_SOURCE_DIR})

if(QUILLON_SANITIZE STREQUAL "address")
  target_compile_options(quillon_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quillon_build_flags INTERFACE -fsanitize=address,undefined)
elseif(QUILLON_SANITIZE STREQUAL "thread")
  target_compile_options(quillon_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quillon_build_flags INTERFACE -fsanitize=thread)
elseif(NOT QUILLON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLON_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Release builds, and so the package, are hardened as Debian hardens its own programs: position
# independent, stack protector and stack clash checks, fortified libc calls, and relocations
# made read-only after an immediate binding at start. Sanitizer and fuzz builds have their own
# instrumentation and are left as they are.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(QUILLON_SANITIZE STREQUAL "" AND NOT QUILLON_BUILD_FUZZ)
  set(QUILLON_HARDENED ON)
  set(hardened "$<CONFIG:Release,RelWithDebInfo>")
  target_compile_options(quillon_build_flags INTERFACE
    "$<${hardened}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong;-fstack-clash-protection>")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    target_compile_options(quillon_build_flags INTERFACE "$<${hardened}:-fcf-protection>")
  endif()
  target_link_options(quillon_build_flags INTERFACE "$<${hardened}:LINKER:-z,relro,-z,now>")
else()
  set(QUILLON_HARDENED OFF)
endif()

# The built-in USB receivers' ids, checked once, as a list of "vvvv:pppp".
include(${CMAKE_CURRENT_LIST_DIR}/usb_ids.cmake)
quillon_parse_usb_ids("${QUILLON_USB_IDS}" QUILLON_USB_ID_LIST)

# The fuzz build: every layer carries libFuzzer's coverage and compare hooks, with ASan and UBSan,
# so that the targets in fuzz/ steer into the layers' code and stop at the first fault.
if(QUILLON_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLON_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(QUILLON_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "QUILLON_BUILD_FUZZ does not go with QUILLON_SANITIZE=thread")
  endif()
  target_compile_options(quillon_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(quillon_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# quillon_library(<name> SOURCES ... [DEPS ...]): one layer's static library.
function(quillon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC quillon_build_flags ${ARG_DEPS})
endfunction()

# quillon_test(<name> LABEL <layer> SOURCES ... [DEPS ...]): one GoogleTest executable.
function(quillon_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillon_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# quillon_layer_rule(<target> <folder> [ALLOWS <folder or folder/header> ...]): <target> does
# not build while a file in <folder> includes a header of a layer that is not allowed.
function(quillon_layer_rule target folder)
  cmake_parse_arguments(ARG "" "" "ALLOWS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
    ${PROJECT_SOURCE_DIR}/${folder}/*.in)
  string(REPLACE ";" "," allowed "${ARG_ALLOWS}")
  set(stamp ${PROJECT_BINARY_DIR}/layers/${folder}.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${folder} -DALLOWED=${allowed} -DROOT=${PROJECT_SOURCE_DIR}
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the includes of layer ${folder}"
    VERBATIM)
  add_custom_target(${target}_layer_rule DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_rule)
endfunction()

# quillon_gui_test(<name> LABEL <layer> SOURCES ... [DEPS ...]): window tests, offscreen, with
# one QApplication for the run.
function(quillon_gui_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillon_build_flags ${ARG_DEPS} quillon_gui_test_main
                        GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
