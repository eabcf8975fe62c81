# Included by the benchmarks that start devcloud and the built client `tervio` as processes.
foreach(t devcloud tervio)
  if(TARGET ${t})
    add_dependencies(${name} ${t})
  endif()
endforeach()
