# Stores the limits in the client's database as the preferences do.
target_link_libraries(${name} PRIVATE kdsync kddb Qt5::Network)
# The benchmark starts devcloud and the built client as processes.
foreach(t devcloud tervio)
  if(TARGET ${t})
    add_dependencies(${name} ${t})
  endif()
endforeach()
