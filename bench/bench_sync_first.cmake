target_link_libraries(${name} PRIVATE kdsyncharness kdsync)
include(${CMAKE_CURRENT_LIST_DIR}/client_process.cmake)
# The program counts its own fdatasync and fsync calls: the shared libraries must reach its
# definitions.
target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=fdatasync -Wl,--export-dynamic-symbol=fsync)
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
