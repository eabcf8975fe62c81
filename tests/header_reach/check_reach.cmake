# Builds each probe of REACHABLE ("target|header" entries) and UNREACHABLE and checks the outcome:
# a reachable header compiles; an unreachable one fails because that header is not found (a
# failure for any other reason does not count).
set(failures 0)

function(build_probe entry result_var output_var)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(entry ${REACHABLE})
  build_probe("${entry}" result output)
  if(NOT result EQUAL 0)
    message("FAILED: ${entry} should compile:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok: ${entry} compiles")
  endif()
endforeach()

foreach(entry ${UNREACHABLE})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 1 header)
  build_probe("${entry}" result output)
  string(FIND "${output}" "${header}: No such file or directory" missing)
  if(result EQUAL 0)
    message("FAILED: ${entry} compiled, but the header must not be reachable")
    math(EXPR failures "${failures} + 1")
  elseif(missing EQUAL -1)
    message("FAILED: ${entry} failed for another reason than the missing header:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok: ${entry} not reachable")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} probe(s) failed")
endif()
