target_link_libraries(${name} PRIVATE kdscreenshare)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
