target_link_libraries(${name} PRIVATE kdtransfer kdtvsdk kdutils kdplatform Qt5::Network)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
