# quorvel_program(NAME SOURCES source... [LIBRARIES library...])
#
# Adds the program NAME, linked with quorvel_cli and LIBRARIES, generates its
# man page NAME.1 at build time from `NAME --help=groff`, and installs both
# (GNUInstallDirs is included by the top-level CMakeLists.txt).

function(quorvel_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE quorvel_cli ${arg_LIBRARIES})

  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quorvel_man_page.cmake)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DPAGE=${page}
            -P ${script}
    DEPENDS ${name} ${script}
    COMMENT "Generating man page ${name}.1"
    VERBATIM)
  add_custom_target(${name}_man_page ALL DEPENDS ${page})

  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
