# CPack pre-build script: drops the .comment and .note sections that a plain
# strip leaves in the staged program, as Debian's own packaging tools do.
file(GLOB_RECURSE _programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/socks5-server")
list(FILTER _programs INCLUDE REGEX "/sbin/socks5-server$")
if(NOT _programs)
  message(FATAL_ERROR "no staged socks5-server under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(_program IN LISTS _programs)
  execute_process(COMMAND "${CPACK_STRIP_PROGRAM}" --remove-section=.comment --remove-section=.note "${_program}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "strip failed on ${_program}")
  endif()
endforeach()
