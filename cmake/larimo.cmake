# Helpers every module uses.
#
# larimo_module(NAME <target> SOURCES ... [DEPS ...] [PCH <header> ...])
#   A static library rooted at src/ for includes. Test sources (*_test.cpp) are excluded.
#   PCH names heavy headers (Boost.Beast, nlohmann, libprotobuf) that most of its sources
#   include: the module then precompiles them with the standard library for itself.
# larimo_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary registered with ctest, one ctest test per suite; every test has a
#   120 s ceiling (TIMEOUT sets another).
# A source that does not exist stops the configure.
#
# Precompiled headers (GCC; LARIMO_PCH): the standard library, and for tests GoogleTest, are
# parsed once per build instead of once per source file. GCC uses a precompiled header only
# where every macro defined when it was made is defined alike, so the shared ones are made
# with no definitions of their own; a module with definitions of its own (larimo_http) makes
# its own through PCH.
set(LARIMO_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)
# Test sources are compiled without optimisation: each is built once and runs for seconds,
# and optimising them costs more build time than their runs save. The code they test keeps
# its flags.
set(LARIMO_TEST_OPT -O0)
set(LARIMO_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)
# In the sanitizer build the same holds for most library code: it is glue that tests run
# briefly. The modules below do the per-byte and per-packet work that tests push megabytes
# through, so they keep the build's optimisation.
set(LARIMO_OPTIMIZED_MODULES
  larimo_base larimo_net larimo_utils larimo_quarnexrsync larimo_plexon larimo_kcp
  larimo_salsa20stream larimo_conn larimo_ostrel_rsync larimo_swapplexon larimo_sync)
set(LARIMO_MODULE_OPT)
if(LARIMO_SANITIZE)
  set(LARIMO_MODULE_OPT -O0)
endif()
set(LARIMO_PCH_ON OFF)
if(LARIMO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(LARIMO_PCH_ON ON)
  set(pch_source ${CMAKE_BINARY_DIR}/larimo_pch.cpp)
  file(WRITE ${pch_source} "// Carries the shared precompiled headers.\n")
  add_library(larimo_pch_std STATIC ${pch_source})
  target_precompile_headers(larimo_pch_std PRIVATE ${LARIMO_PCH_STD})
  target_compile_options(larimo_pch_std PRIVATE ${LARIMO_MODULE_OPT})
  if(LARIMO_MODULE_OPT)
    add_library(larimo_pch_std_optimized STATIC ${pch_source})
    target_precompile_headers(larimo_pch_std_optimized PRIVATE ${LARIMO_PCH_STD})
  endif()
  if(LARIMO_TESTS)
    add_library(larimo_pch_test STATIC ${pch_source})
    target_link_libraries(larimo_pch_test PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(larimo_pch_test PRIVATE
      ${LARIMO_PCH_STD} <gmock/gmock.h> <gtest/gtest.h>)
    target_compile_options(larimo_pch_test PRIVATE ${LARIMO_TEST_OPT})
  endif()
endif()

# larimo_precompile(<target> [<header> ...])
#   The target's precompiled headers: its own (the standard library and the headers given)
#   when headers are given, else the shared one for its kind.
function(larimo_precompile target)
  if(NOT LARIMO_PCH_ON)
    return()
  endif()
  if(ARGN)
    target_precompile_headers(${target} PRIVATE ${LARIMO_PCH_STD} ${ARGN})
  elseif(TARGET larimo_pch_std_optimized AND ${target} IN_LIST LARIMO_OPTIMIZED_MODULES)
    target_precompile_headers(${target} REUSE_FROM larimo_pch_std_optimized)
  else()
    target_precompile_headers(${target} REUSE_FROM larimo_pch_std)
  endif()
endfunction()

function(larimo_existing out)
  set(found)
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path} OR src MATCHES "^\\$<" OR src MATCHES "\\.(pb\\.cc|pb\\.h)$" OR src MATCHES "^${CMAKE_CURRENT_BINARY_DIR}")
      list(APPEND found ${src})
    else()
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${src}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(larimo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PCH" ${ARGN})
  larimo_existing(M_SOURCES ${M_SOURCES})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "module ${M_NAME} has no sources")
    return()
  endif()
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  if(NOT M_NAME IN_LIST LARIMO_OPTIMIZED_MODULES)
    target_compile_options(${M_NAME} PRIVATE ${LARIMO_MODULE_OPT})
  endif()
  larimo_precompile(${M_NAME} ${M_PCH})
endfunction()

function(larimo_test)
  if(NOT LARIMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  larimo_existing(T_SOURCES ${T_SOURCES})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${T_NAME} has no sources")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${LARIMO_TEST_OPT})
  if(LARIMO_PCH_ON)
    target_precompile_headers(${T_NAME} REUSE_FROM larimo_pch_test)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests are registered per suite once the program is built (cmake/gtest_suites.cmake); the
  # labels cross into that script joined by commas.
  string(REPLACE ";" "," labels "${T_LABELS}")
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake)
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    BYPRODUCTS ${suites_file}
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${T_NAME}> -D NAME=${T_NAME}
            -D OUT=${suites_file} -D DIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${T_TIMEOUT}
            -D LABELS=${labels} -P ${LARIMO_SUITES_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
