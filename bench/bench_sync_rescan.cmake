target_link_libraries(${name} PRIVATE kdsync kddb kdfilemanage kdutils Boost::headers)
