include(GoogleTest)

# kd_add_library(<name> <SHARED|STATIC> DIRS <dir...> LIBS <libs...>)
# Collects every .cpp/.h under the given folders (non-recursive) into one library.
function(kd_add_library name kind)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;PUBLIC_INCLUDE" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h)
    list(APPEND srcs ${found})
  endforeach()
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${ARG_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

set(KD_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QT_QPA_PLATFORM=offscreen"
  "KD_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "KD_BINARY_DIR=${CMAKE_BINARY_DIR}")

# kd_add_test_suite(<name> DIR <folder> LIBS <libs...> [GUI])
# One GoogleTest program per folder of tests; every test case becomes one ctest test.
function(kd_add_test_suite name)
  cmake_parse_arguments(ARG "GUI" "DIR" "LIBS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h)
  if(ARG_GUI)
    set(main_src ${CMAKE_SOURCE_DIR}/tests/common/test_main_gui.cpp)
    set(qtlibs Qt5::Widgets Qt5::Test)
  else()
    set(main_src ${CMAKE_SOURCE_DIR}/tests/common/test_main.cpp)
    set(qtlibs Qt5::Core Qt5::Test)
  endif()
  add_executable(${name} ${srcs} ${ARG_SOURCES} ${main_src})
  target_link_libraries(${name} PRIVATE kdtestsupport ${ARG_LIBS} ${qtlibs} GTest::gmock GTest::gtest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${KD_TEST_ENV}" TIMEOUT 300)
endfunction()
