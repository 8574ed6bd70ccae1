# cmake -DPROGRAM=path -DPAGE=path -P quorvel_man_page.cmake
# Writes the man page that PROGRAM prints with --help=groff to PAGE.
execute_process(COMMAND ${PROGRAM} --help=groff
                OUTPUT_FILE ${PAGE}.tmp
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PAGE}.tmp)
  message(FATAL_ERROR "${PROGRAM} --help=groff failed: ${status}")
endif()
file(RENAME ${PAGE}.tmp ${PAGE})
