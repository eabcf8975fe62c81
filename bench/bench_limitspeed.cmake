target_link_libraries(${name} PRIVATE kdtransfer Qt5::Network)
