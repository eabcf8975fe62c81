target_link_libraries(${name} PRIVATE kdtransfer_testing)
