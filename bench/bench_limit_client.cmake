# Stores the limits in the client's database as the preferences do.
target_link_libraries(${name} PRIVATE kdsync kddb Qt5::Network)
include(${CMAKE_CURRENT_LIST_DIR}/client_process.cmake)
