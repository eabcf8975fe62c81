target_link_libraries(${name} PRIVATE kdtvsdk kdutils Qt5::Network)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
