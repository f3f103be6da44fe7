# SPDX-License-Identifier: Apache-2.0
# Installation, release hardening and the Debian package of the tools.
include(GNUInstallDirs)
set(NODETOOLS_TOOLS mapadm recview cfgpush nodejoin)

# mapbuild and the pages carry the version; the pages are installed compressed.
find_program(GZIP gzip REQUIRED)
configure_file(tools/mapadm/mapbuild ${CMAKE_BINARY_DIR}/mapbuild @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(NODETOOLS_PAGES)
foreach(page mapadm.8 recview.8 cfgpush.8 nodejoin.8 mapbuild.1)
  configure_file(man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP} -9nf -k ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page})
  list(APPEND NODETOOLS_PAGES ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${GZIP} -9nf -k ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog)
add_custom_target(docs ALL DEPENDS ${NODETOOLS_PAGES} ${CMAKE_BINARY_DIR}/doc/changelog.gz)

# Administration tools: sbin and section 8; mapbuild needs no cluster: bin and section 1.
# One bash completion file serves all five, installed under each name because
# bash-completion loads it by command name; zsh takes one file for all.
install(TARGETS ${NODETOOLS_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The TLS module where the tools look for it: ../libexec/nodetools beside their sbin.
install(TARGETS nodetools_tls LIBRARY DESTINATION libexec/nodetools)
install(PROGRAMS ${CMAKE_BINARY_DIR}/mapbuild DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool ${NODETOOLS_TOOLS})
  install(FILES ${CMAKE_BINARY_DIR}/man/${tool}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/man/mapbuild.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(tool ${NODETOOLS_TOOLS} mapbuild)
  install(FILES completion/nodetools RENAME ${tool}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
install(FILES completion/_nodetools DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nodetools)
# A stripped install (cpack, cmake --install --strip) also drops the compilers'
# notes, which nothing on an installed system reads.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${NODETOOLS_TOOLS} ../libexec/nodetools/nodetools_tls.so)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/\${file}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"objcopy failed on \${file}\")
      endif()
    endforeach()
  endif()")

# Release builds only; the sanitizers' instrumentation does not mix with fortification.
if(NOT SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  include(CheckPIESupported)
  check_pie_supported()
  foreach(target nodeclient_wire nodeclient_judging nodeclient_link nodeclient_stream nodeclient_frame
                 nodeclient_tls_options nodetools_tls ${NODETOOLS_TOOLS})
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endforeach()
  foreach(target nodetools_tls ${NODETOOLS_TOOLS})
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endforeach()
endif()

# libei and the C++ runtime are linked statically, libssl dynamically into the TLS
# module: dpkg-shlibdeps finds the C library and libssl3.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nodetools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nodetools maintainers <nodetools@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "administration tools for a cluster of Erlang nodes")
set(CPACK_PACKAGE_DESCRIPTION "mapadm administers lookup tables, whose data files mapbuild
prepares; recview lists and prints node logs; cfgpush loads configuration
through the master node; nodejoin initialises a cluster's configuration
database and attaches nodes. Each joins the cluster as a hidden Erlang C node
with the operator's cookie; no Erlang is needed.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
