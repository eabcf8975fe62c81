target_link_libraries(${name} PRIVATE kdsync kddb kdfilemanage kdutils kdtvsdk Qt5::Network Boost::headers)
include(${CMAKE_CURRENT_LIST_DIR}/client_process.cmake)
