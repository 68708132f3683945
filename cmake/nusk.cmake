# Helpers shared by every module's CMakeLists.txt.

# Adds every folder below DIR that has a CMakeLists.txt, parents before their
# children, each once (a CMakeLists.txt may add its own subfolders first).
# A *.cmake fragment in a module folder would be ignored: it is refused.
function(nusk_add_subdirs dir)
  file(GLOB fragments ${dir}/*.cmake)
  if(fragments)
    message(FATAL_ERROR "${fragments}: module folders have one CMakeLists.txt, no *.cmake fragments")
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    set(path ${dir}/${child})
    if(NOT IS_DIRECTORY ${path} OR child MATCHES "^[._]")
      continue()
    endif()
    get_property(added GLOBAL PROPERTY NUSK_ADDED_DIRS)
    if(EXISTS ${path}/CMakeLists.txt AND NOT path IN_LIST added)
      set_property(GLOBAL APPEND PROPERTY NUSK_ADDED_DIRS ${path})
      if(path MATCHES "^${CMAKE_SOURCE_DIR}/bench/")
        nusk_add_bench_dir(${path})
      else()
        add_subdirectory(${path})
      endif()
    endif()
    nusk_add_subdirs(${path})
  endforeach()
endfunction()

# A benchmark folder: its targets also belong to `benchmarks`, and with
# NUSK_BENCH_IN_ALL=OFF only to it.
function(nusk_add_bench_dir path)
  if(NUSK_BENCH_IN_ALL)
    add_subdirectory(${path})
  else()
    add_subdirectory(${path} EXCLUDE_FROM_ALL)
  endif()
  get_property(targets DIRECTORY ${path} PROPERTY BUILDSYSTEM_TARGETS)
  # A reference build of someone else's code (marked NUSK_BENCH_REFERENCE)
  # is left to the script that runs its comparison: the test run has
  # nothing of ours to check in it.
  foreach(t ${targets})
    get_target_property(ref ${t} NUSK_BENCH_REFERENCE)
    if(ref)
      list(REMOVE_ITEM targets ${t})
    endif()
  endforeach()
  if(targets)
    add_dependencies(benchmarks ${targets})
  endif()
endfunction()

# nusk_unity(target [BATCH n]): compiles the sources of TARGET as unity units
# of up to 8 (or n): sources of one module instantiate the same heavy
# templates (Asio's coroutine machinery, fmt, gtest), and a unit emits those
# once instead of once per source, which cuts the compile time by a third or
# more. A smaller batch suits sources that are each heavy (a unit of eight
# such tests would take minutes, alone on one core at the end of a build).
# In a unity unit the sources count as included files, so g++ warns about
# their file-local types inside coroutine frames as if they were declared in
# a header.
function(nusk_unity target)
  cmake_parse_arguments(A "" "BATCH" "" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${A_BATCH})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Precompiled headers (NUSK_PCH, off by default): the third-party and
# standard headers nearly every unit includes (Asio with its coroutine
# support, fmt, and for tests gtest) take seconds to parse in each unit.
# Each tree builds them once, in two host targets, and every unit of
# nusk_library, nusk_test and the other targets of the tree (nusk_pch_rest)
# reuses a host's PCH. Only headers from outside the project go in: an edit
# to a project header rebuilds its users alone, not the PCH and with it the
# whole tree. A unit must still name what it uses, since the default build
# has no PCH.
#
# What it costs: the PCH is 150 MB, mapped copy-on-write by every unit and
# hashed by ccache for every unit, and units that used little of it spend
# longer in the compiler's deferred phase. On this kind of machine the
# page faults of the mapping cost about the user time the parse saves (a
# test unit: 2 s less user time, 2 to 3 s more system time), so it stays off
# until a machine shows that it pays.
#
# g++ takes a PCH only if the macros it depends on are defined alike, so the
# hosts and their users share fmt's definitions (FMT_SHARED); the
# -Winvalid-pch that CMake adds turns a PCH refused by one target into a
# warning instead of a silently slow build. -fpch-preprocess lets ccache
# hash a unit that uses the PCH (see the launcher in the top-level
# CMakeLists.txt).
set(NUSK_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <tuple> <unordered_map>
  <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/system/error_code.hpp>
  <fmt/format.h>)
if(NUSK_PCH AND NOT TARGET nusk_pch)
  find_package(Boost 1.81 REQUIRED)
  find_package(fmt REQUIRED)
  set(_pch_src ${CMAKE_BINARY_DIR}/nusk_pch.cpp)
  file(CONFIGURE OUTPUT ${_pch_src} CONTENT "// The host unit of a precompiled header (cmake/nusk.cmake).\n")
  foreach(_host nusk_pch nusk_pch_test)
    add_library(${_host} OBJECT ${_pch_src})
    target_link_libraries(${_host} PRIVATE Boost::headers fmt::fmt)
    target_compile_options(${_host} PRIVATE -fpch-preprocess)
  endforeach()
  target_precompile_headers(nusk_pch PRIVATE ${NUSK_PCH_HEADERS})
  target_link_libraries(nusk_pch_test PRIVATE GTest::gtest)
  target_precompile_headers(nusk_pch_test PRIVATE ${NUSK_PCH_HEADERS} <gtest/gtest.h>)
endif()

# nusk_use_pch(target HOST): compiles TARGET's C++ units against HOST's PCH.
function(nusk_use_pch target host)
  if(NOT NUSK_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()

# nusk_compiled_targets(var): sets VAR to the targets of the walk that
# compile sources (programs and libraries but header-only ones).
function(nusk_compiled_targets var)
  set(compiled)
  get_property(dirs GLOBAL PROPERTY NUSK_ADDED_DIRS)
  foreach(dir ${dirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        list(APPEND compiled ${t})
      endif()
    endforeach()
  endforeach()
  set(${var} ${compiled} PARENT_SCOPE)
endfunction()

# nusk_pch_rest(): after the walk, gives the PCH to the targets made with
# plain add_executable/add_library (benchmarks, demo and helper programs),
# except a benchmark's reference build of someone else's code.
function(nusk_pch_rest)
  nusk_compiled_targets(targets)
  foreach(t ${targets})
    get_target_property(ref ${t} NUSK_BENCH_REFERENCE)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT ref AND NOT reuse)
      nusk_use_pch(${t} nusk_pch)
    endif()
  endforeach()
endfunction()

# nusk_library(name SOURCES a.cpp ... [HEADERS a.hpp ...] [DEPS lib ...] [NO_UNITY])
# NO_UNITY compiles the sources one by one, for sources whose file-local
# names clash. HEADERS names the headers of the library that neither stand
# beside a source of their name nor lie in a folder of its sources alone (a
# header-only library; a folder of several libraries): scripts/check_layers
# reads them to tell which library a header belongs to, nothing else does.
function(nusk_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(NOT A_NO_UNITY)
      nusk_unity(${name})
    endif()
    nusk_use_pch(${name} nusk_pch)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Umbrella targets so sanitizer builds compile only what they run.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
  add_custom_target(integration_tests)
  add_custom_target(benchmarks)
  add_custom_target(tsan_tests)
endif()

# nusk_test_code(target): TARGET is test code (a test, or a helper program or
# library that only tests run), compiled at -Og in the optimised trees, the
# level of the sanitizer trees: the code under test is the libraries', which
# keep the tree's level, and test code (gtest's macros expand to much code
# that nothing times; the helpers instantiate every message codec or
# coroutine path once) takes 15 % less compile time than at -O1 and 40 %
# less than at -O3 (-O0 is slower than -Og: it emits far more code). Test
# code also sees the test helpers' headers (nusk_stage_headers). At -Og
# g++ 12 takes Asio's recycling allocator of coroutine frames (its own
# operator new/delete pair) for a mismatched free, as in the ASan tree.
function(nusk_test_code target)
  set_property(TARGET ${target} PROPERTY NUSK_TEST_CODE ON)
  if(NOT NUSK_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -Og -Wno-mismatched-new-delete)
  endif()
endfunction()

# nusk_test(name SOURCES a_test.cpp ... [DEPS lib ...] [LABELS l ...] [TSAN]
#           [NO_UNITY] [BATCH n])
# Registers a GoogleTest executable with CTest, one CTest test (and process)
# for each test case. Label "unit" is the default; "integration" tests need
# the database and etcd that scripts/test starts. TSAN marks a concurrency
# test that the ThreadSanitizer build also runs. The sources of a test are
# compiled as unity units (nusk_unity, BATCH its batch size); NO_UNITY
# compiles them one by one, for sources whose file-local names clash.
# The tests of a folder that share their labels go into one executable:
# every executable parses Asio, fmt and gtest again and links the libraries
# again, and its test cases run in processes of their own all the same.
function(nusk_test name)
  cmake_parse_arguments(A "TSAN;NO_UNITY" "BATCH" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(A_TSAN)
    list(APPEND A_LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Each test process runs through a launcher that logs how it ended.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/test_launcher.sh")
  if(NOT A_NO_UNITY)
    nusk_unity(${name} BATCH ${A_BATCH})
  endif()
  nusk_use_pch(${name} nusk_pch_test)
  nusk_test_code(${name})
  if("unit" IN_LIST A_LABELS)
    add_dependencies(unit_tests ${name})
  elseif("integration" IN_LIST A_LABELS)
    add_dependencies(integration_tests ${name})
  endif()
  # gtest_discover_tests flattens a list-valued property, so several labels
  # travel as one joined label; ctest -L matches by regex ("-L tsan").
  list(JOIN A_LABELS "-" joined_labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${joined_labels}" TIMEOUT 300)
endfunction()

# nusk_py_test(name SCRIPT path [LABELS l ...] [ARGS ...]): a Python test run
# with the system interpreter (the one that has the Debian Python packages).
# GRPC_ENABLE_FORK_SUPPORT=false: tests/e2e/harness.py says why.
function(nusk_py_test name)
  cmake_parse_arguments(A "" "SCRIPT" "LABELS;ARGS;DEPENDS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${A_SCRIPT} ${A_ARGS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
    ENVIRONMENT "NUSK_BUILD_DIR=${CMAKE_BINARY_DIR};NUSK_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUSK_SANITIZE=${NUSK_SANITIZE};GRPC_ENABLE_FORK_SUPPORT=false")
endfunction()

# nusk_link_header(tree header): a link in TREE, at the path HEADER has from
# the root of the sources, to that header.
function(nusk_link_header tree header)
  get_filename_component(dir ${tree}/${header} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${tree}/${header} SYMBOLIC)
endfunction()

# nusk_stage_headers(): after the walk, gives each library an include root
# of its own that shows its headers alone, so that a unit sees the headers of
# the libraries its target links, directly or through what they link, and no
# other: an include the build graph does not back fails to compile. There is
# no include root of the whole tree. The sources name every header from the
# root of the tree ("src/meta/store/shard.hpp"), so a library's root (in the
# build folder, headers/<library>) holds a link to each of its headers at the
# same path. Which library a header belongs to is what scripts/check_layers
# says (--owners). The test helpers' headers (testing.hpp, *_testing.hpp) and
# those of tests/ and bench/ belong to no library: they are in one more root,
# headers/-test-side, that test code (nusk_test_code) and the programs of
# tests/ and bench/ see.
#
# The roots are made anew at each configure, and a header added or removed
# configures again (CONFIGURE_DEPENDS). Paths in the build folder reach
# ccache relative to it (the launcher's CCACHE_BASEDIR), so a warm cache
# serves a tree of another name alike.
function(nusk_stage_headers)
  set(root ${CMAKE_BINARY_DIR}/headers)
  set(test_side ${root}/-test-side)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_layers --owners
    OUTPUT_VARIABLE owners ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/check_layers --owners failed:\n${owners}${err}")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/scripts/check_layers)
  file(GLOB_RECURSE all_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/platform/*.hpp ${CMAKE_SOURCE_DIR}/platform/*.h
    ${CMAKE_SOURCE_DIR}/components/*.hpp ${CMAKE_SOURCE_DIR}/components/*.h
    ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h
    ${CMAKE_SOURCE_DIR}/tests/*.hpp ${CMAKE_SOURCE_DIR}/tests/*.h
    ${CMAKE_SOURCE_DIR}/bench/*.hpp ${CMAKE_SOURCE_DIR}/bench/*.h)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${test_side})
  string(REPLACE "\n" ";" lines "${owners}")
  set(libs)
  foreach(line ${lines})
    separate_arguments(pair UNIX_COMMAND "${line}")
    list(GET pair 0 header)
    list(GET pair 1 lib)
    list(REMOVE_ITEM all_headers ${header})
    if(lib STREQUAL "-")
      list(APPEND test_side_headers ${header})
    elseif(TARGET ${lib})
      list(APPEND libs ${lib})
      nusk_link_header(${root}/${lib} ${header})
    else()
      message(FATAL_ERROR "${header}: scripts/check_layers names its library ${lib}, which is no target")
    endif()
  endforeach()
  # What is left lies in tests/ or bench/.
  foreach(header ${test_side_headers} ${all_headers})
    nusk_link_header(${test_side} ${header})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${lib} INTERFACE ${root}/${lib})
    else()
      target_include_directories(${lib} PUBLIC ${root}/${lib})
    endif()
  endforeach()
  nusk_compiled_targets(targets)
  foreach(t ${targets})
    get_target_property(test_code ${t} NUSK_TEST_CODE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(test_code OR dir MATCHES "^${CMAKE_SOURCE_DIR}/(tests|bench)/")
      target_include_directories(${t} PRIVATE ${test_side})
    endif()
  endforeach()
endfunction()
