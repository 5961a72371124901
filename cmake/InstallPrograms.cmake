# The programs, their manual pages, the licence, the README, the sample gateway
# configuration and the HTML reference, installed beside the library.
include(GNUInstallDirs)

set(_rdz_programs "")
foreach(_p IN ITEMS rdz_host rdz_gateway rdz_camera_sim rdz_p2p_server)
  if(TARGET ${_p})
    list(APPEND _rdz_programs ${_p})
  endif()
endforeach()
if(_rdz_programs)
  # The installed programs find the installed libraries beside them.
  set_target_properties(${_rdz_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${_rdz_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(_rdz_docdir ${CMAKE_INSTALL_DATADIR}/doc/RiDizIvo)
install(FILES ${RDZ_ROOT}/LICENSE ${RDZ_ROOT}/README.md DESTINATION ${_rdz_docdir})
if(TARGET rdz_gateway)
  install(FILES ${RDZ_ROOT}/tools/rdz_gateway/gateway.sample.json DESTINATION ${_rdz_docdir})
endif()
# The HTML reference, when the docs test or a docs build made it.
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/reference/html/ DESTINATION ${_rdz_docdir}/reference OPTIONAL)

# Manual pages from each program's --help and --version (help2man), made with
# the build; without help2man, or in a cross build, there are none.
option(RDZ_MAN_PAGES "Make and install the programs' manual pages with help2man" ON)
find_program(RDZ_HELP2MAN help2man)
if(NOT RDZ_MAN_PAGES OR NOT _rdz_programs)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "manual pages: not made in a cross build")
  return()
endif()
if(NOT RDZ_HELP2MAN)
  message(STATUS "manual pages: help2man not found; none are made (Debian package help2man)")
  return()
endif()
set(_rdz_summary_rdz_host "command-line host of the RiDizIvo camera client library")
set(_rdz_summary_rdz_gateway "RTSP gateway for cameras reached through the RiDizIvo client library")
set(_rdz_summary_rdz_camera_sim "simulated cameras on the P2P networks")
set(_rdz_summary_rdz_p2p_server "P2P server for the PPCS and PPPP networks")
set(_rdz_pages "")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man/man1)
foreach(_p IN LISTS _rdz_programs)
  set(_page ${CMAKE_BINARY_DIR}/man/man1/${_p}.1)
  add_custom_command(
    OUTPUT ${_page}
    COMMAND ${RDZ_HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${_rdz_summary_${_p}}"
            "--source=RiDizIvo ${PROJECT_VERSION}" --output=${_page} $<TARGET_FILE:${_p}>
    DEPENDS ${_p}
    COMMENT "Manual page of ${_p}"
    VERBATIM)
  list(APPEND _rdz_pages ${_page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_rdz_pages})
install(FILES ${_rdz_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(RDZ_HAVE_MAN_PAGES ON CACHE INTERNAL "the build makes the programs' manual pages")
