target_link_libraries(${name} PRIVATE kdsync kdutils Boost::headers)
