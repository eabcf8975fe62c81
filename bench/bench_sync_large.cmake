target_link_libraries(${name} PRIVATE kdtvsdk kdutils Qt5::Network)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
# The benchmark starts the built client as a process.
if(TARGET tervio)
  add_dependencies(${name} tervio)
endif()
