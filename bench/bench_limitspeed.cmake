target_link_libraries(${name} PRIVATE kdtransfer kdtvsdk Qt5::Network)
