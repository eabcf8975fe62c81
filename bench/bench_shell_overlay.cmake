target_link_libraries(${name} PRIVATE kdshellcore kddb kdsync)
