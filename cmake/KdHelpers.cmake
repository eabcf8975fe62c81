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

# Test programs set their own environment defaults (sanitizer options, suppressions, the
# offscreen platform, source and build folders) in tests/common, so that a test behaves the same
# under ctest and when started by hand.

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
  add_executable(${name} ${srcs} ${ARG_SOURCES} ${main_src}
    ${CMAKE_SOURCE_DIR}/tests/common/sanitizer_defaults.cpp)
  target_compile_definitions(${name} PRIVATE KD_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}"
    KD_BINARY_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE kdtestsupport ${ARG_LIBS} ${qtlibs} GTest::gmock GTest::gtest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
