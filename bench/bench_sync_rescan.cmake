target_link_libraries(${name} PRIVATE kdsync kddb kdfilemanage kdutils kdtvsdk Qt5::Network Boost::headers)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
# The benchmark starts the built client as a process.
if(TARGET tervio)
  add_dependencies(${name} tervio)
endif()
