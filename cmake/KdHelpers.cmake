include(GoogleTest)

# Headers are reached through generated include folders, never through the source tree: each
# folder holds one small forwarding header per exported header, under the same relative path as
# in the sources ("kdtransfer/TransferAssistant.h"). A library's public folder carries its public
# headers only, so another target cannot include what the library keeps to itself.
set(KD_HEADER_ROOT ${CMAKE_BINARY_DIR}/kdheaders)

# kd_forward_headers(<out_dir> <header...>)
# Writes a forwarding header under <out_dir> for every given header (absolute paths below the
# source tree) and removes forwarders left there by headers that moved or went away.
function(kd_forward_headers out_dir)
  set(wanted)
  foreach(h ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${h})
    list(APPEND wanted ${out_dir}/${rel})
    # Written only when the text changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${out_dir}/${rel} CONTENT "#include \"${h}\"\n")
  endforeach()
  file(GLOB_RECURSE present ${out_dir}/*.h)
  foreach(f ${present})
    if(NOT f IN_LIST wanted)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()

# kd_split_headers(<folder> <public_var> <private_var> <gate_var>)
# Every header below <folder>, split into the public ones, those kept to the library (headers in an
# internal/ or testing/ folder and headers named *_p.h) and those of a gate/ folder: the changes on
# the disk that the sync engine's write gate is built on, which reach only the sources named by
# kd_gate_sources.
function(kd_split_headers folder public_var private_var gate_var)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${folder}/*.h)
  set(pub)
  set(priv)
  set(gate)
  foreach(h ${headers})
    file(RELATIVE_PATH rel ${folder} ${h})
    if(rel MATCHES "(^|/)(internal|testing)/" OR rel MATCHES "_p\\.h$")
      list(APPEND priv ${h})
    elseif(rel MATCHES "(^|/)gate/")
      list(APPEND gate ${h})
    else()
      list(APPEND pub ${h})
    endif()
  endforeach()
  set(${public_var} ${pub} PARENT_SCOPE)
  set(${private_var} ${priv} PARENT_SCOPE)
  set(${gate_var} ${gate} PARENT_SCOPE)
endfunction()

# kd_add_library(<name> <SHARED|STATIC> DIRS <dir...> LIBS <libs...>)
# Collects every .cpp/.h under the given folders (non-recursive, plus their internal/ and
# testing/ folders) into one library. The headers of the library's folder are exported by
# kd_split_headers' rule: the public ones to every target that links the library, the internal
# ones and the test hooks only to the library itself and to <name>_testing, which the library's
# tests link; those of a gate/ folder only to <name>_testing and to the sources kd_gate_sources
# names.
function(kd_add_library name kind)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h ${d}/internal/*.cpp ${d}/internal/*.h
         ${d}/testing/*.cpp ${d}/testing/*.h)
    list(APPEND srcs ${found})
  endforeach()
  list(REMOVE_DUPLICATES srcs)
  add_library(${name} ${kind} ${srcs})

  kd_split_headers(${CMAKE_CURRENT_SOURCE_DIR} public_headers private_headers gate_headers)
  kd_forward_headers(${KD_HEADER_ROOT}/${name}/public ${public_headers})
  kd_forward_headers(${KD_HEADER_ROOT}/${name}/private ${private_headers})
  kd_forward_headers(${KD_HEADER_ROOT}/${name}/gate ${gate_headers})
  target_include_directories(${name} PUBLIC ${KD_HEADER_ROOT}/${name}/public
                                     PRIVATE ${KD_HEADER_ROOT}/${name}/private)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})

  add_library(${name}_testing INTERFACE)
  target_include_directories(${name}_testing INTERFACE ${KD_HEADER_ROOT}/${name}/private
                                                      ${KD_HEADER_ROOT}/${name}/gate)
  target_link_libraries(${name}_testing INTERFACE ${name})
endfunction()

# kd_gate_sources(<target> <source...> FROM <library...>)
# The sources of <target> that make up the sync engine's write gate or the helpers below it: they
# alone reach the gate/ headers of the given libraries (the functions that write, rename or remove
# in the sync folder), and each compiles on its own. The folders they add are kept in the target's
# property KD_GATE_INCLUDE_DIRS (for tests/header_reach).
function(kd_gate_sources target)
  cmake_parse_arguments(ARG "" "" "FROM" ${ARGN})
  set(dirs)
  foreach(lib ${ARG_FROM})
    list(APPEND dirs ${KD_HEADER_ROOT}/${lib}/gate)
  endforeach()
  get_target_property(src_dir ${target} SOURCE_DIR)
  foreach(src ${ARG_UNPARSED_ARGUMENTS})
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${src_dir}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "kd_gate_sources: ${src} does not exist")
    endif()
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${dirs})
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY KD_GATE_INCLUDE_DIRS ${dirs})
endfunction()

# Test programs set their own environment defaults (sanitizer options, suppressions, the
# offscreen platform, source and build folders) in tests/common, so that a test behaves the same
# under ctest and when started by hand.

# kd_test_code(<target>)
# The tests' own code (not the libraries under test) is compiled without optimisation in the
# sanitizer builds: it does little work of its own at run time, and unoptimised it compiles in half
# the time.
function(kd_test_code target)
  if(KD_SANITIZE OR KD_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# kd_add_test_suite(<name> DIR <folder> LIBS <libs...> [GUI] [LABELS <label...>] [TIMEOUT <s>])
# One GoogleTest program per folder of tests; every test case becomes one ctest test, with the
# given ctest labels. A suite that tests a library's internals or uses its test hooks links
# <library>_testing. TIMEOUT (default 300 s) is ctest's limit for one test case: it only catches
# a hang, so a suite that builds, installs or starts whole programs sets one that a machine with
# every core busy (load 28 on 8 cores, sanitizers on) stays well below.
function(kd_add_test_suite name)
  cmake_parse_arguments(ARG "GUI" "DIR;TIMEOUT;TSAN_FILTER" "LIBS;SOURCES;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h)
  if(ARG_GUI)
    set(main_src ${CMAKE_SOURCE_DIR}/tests/common/test_main_gui.cpp)
    set(qtlibs Qt5::Widgets Qt5::Test)
  else()
    set(main_src ${CMAKE_SOURCE_DIR}/tests/common/test_main.cpp)
    set(qtlibs Qt5::Core Qt5::Test)
  endif()
  add_executable(${name} ${srcs} ${ARG_SOURCES} ${main_src}
    ${CMAKE_SOURCE_DIR}/tests/common/sanitizer_defaults.cpp)
  # Only the test main carries the checkout's folders, so that the suites' own sources compile
  # alike in every clone (and hit the compiler cache).
  set_property(SOURCE ${main_src} TARGET_DIRECTORY ${name} PROPERTY COMPILE_DEFINITIONS
    KD_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}" KD_BINARY_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE kdtestsupport ${ARG_LIBS} ${qtlibs} GTest::gmock GTest::gtest)
  kd_test_code(${name})
  set_property(GLOBAL APPEND PROPERTY KD_TEST_PROGRAMS ${name})
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  # Under the race detector a suite may run only the tests where threads meet (TSAN_FILTER, a
  # Google Test filter); the others run the same threads and stay with the AddressSanitizer run.
  set(filter)
  if(KD_TSAN AND ARG_TSAN_FILTER)
    set(filter TEST_FILTER "${ARG_TSAN_FILTER}")
  endif()
  # A parameterised test is named by its instance's name or index, never by its printed value: a
  # value holding a pointer prints differently at each start, and ctest, which starts the tests
  # that took longest first, would take such a test for a new one each run and start it last.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    ${filter}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels})
endfunction()
