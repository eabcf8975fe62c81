target_link_libraries(${name} PRIVATE kdsyncharness kdsync)
if(TARGET devcloud)
  add_dependencies(${name} devcloud)
endif()
# The program counts its own fdatasync and fsync calls: the shared libraries must reach its
# definitions.
target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=fdatasync -Wl,--export-dynamic-symbol=fsync)
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
# The benchmark starts the built client as a process.
if(TARGET tervio)
  add_dependencies(${name} tervio)
endif()
