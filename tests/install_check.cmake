# cmake -DBUILD_DIR=dir -DPREFIX=dir -DPROGRAMS=a,b -P install_check.cmake
# Installs the build into the empty directory PREFIX and checks that every
# program lands in its bin directory, its man page in share/man/man1, and
# nothing outside PREFIX.
file(REMOVE_RECURSE ${PREFIX})
file(MAKE_DIRECTORY ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed (${status}):\n${output}")
endif()
string(REGEX MATCHALL "Installing: [^\n]*" installed "${output}")
foreach(line ${installed})
  string(REPLACE "Installing: " "" path "${line}")
  cmake_path(IS_PREFIX PREFIX "${path}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "installed outside the prefix: ${path}")
  endif()
endforeach()
string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  foreach(expected IN ITEMS bin/${program} share/man/man1/${program}.1)
    if(NOT EXISTS ${PREFIX}/${expected})
      message(FATAL_ERROR "missing after install: ${PREFIX}/${expected}\n${output}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
