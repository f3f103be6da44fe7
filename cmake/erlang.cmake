# SPDX-License-Identifier: Apache-2.0
# Erlang modules compiled as part of the build.
find_program(ERLC erlc REQUIRED)

# erlang_beams(TARGET DIR SOURCES...): compiles SOURCES into DIR whenever one of
# them changes; TARGET, built by default, stands for the compiled modules.
function(erlang_beams target dir)
  add_custom_command(OUTPUT ${dir}/.built
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ERLC} -Wall -o ${dir} ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.built
    DEPENDS ${ARGN})
  add_custom_target(${target} ALL DEPENDS ${dir}/.built)
endfunction()
