target_link_libraries(${name} PRIVATE kdsyncharness kdsync)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
