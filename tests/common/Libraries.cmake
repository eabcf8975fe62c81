# The shared libraries of the tests, also built for the benchmarks that drive the whole engine.
find_package(GTest REQUIRED)

# Shared helpers of the tests (temporary folders, file fixtures, devcloud fixture).
file(GLOB kdtestsupport_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/support/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/support/*.h)
add_library(kdtestsupport STATIC ${kdtestsupport_srcs})
target_include_directories(kdtestsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kdtestsupport PUBLIC Qt5::Core Qt5::Network Qt5::Test GTest::gtest devcloud_pattern)
kd_test_code(kdtestsupport)

# The two-sided sync harness: devcloud, a sync folder, the database and the whole engine.
file(GLOB kdsyncharness_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/syncharness/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/syncharness/*.h)
add_library(kdsyncharness STATIC ${kdsyncharness_srcs})
target_link_libraries(kdsyncharness PUBLIC kdtestsupport kdsync kdtransfer_testing kdplatform_testing Qt5::Network)
kd_test_code(kdsyncharness)
