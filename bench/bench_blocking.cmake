target_link_libraries(${name} PRIVATE kdtvsdk kdutils Qt5::Network)
include(${CMAKE_CURRENT_LIST_DIR}/client_process.cmake)
