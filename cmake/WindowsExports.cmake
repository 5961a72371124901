# The Windows export table of RiDizIvo.dll: a module-definition file generated
# from src/api/exports.txt, holding exactly the defined rows at their ordinals.
#
# Included by src/api/CMakeLists.txt, it wires the file into the DLL's link.
# Run as a script, it writes the file:
#   cmake -DIN=<exports.txt> -DOUT=<RiDizIvo.def> -P WindowsExports.cmake
#
# MinGW's ld reads .def names without the leading underscore of the i386 C
# decoration: "QVP2P_Init@8" is the internal symbol _QVP2P_Init@8.
#   stdcall, plain export name:     QVP2P_Init = QVP2P_Init@8 @1
#   stdcall, decorated export name: _QVP2P_DownloadPause@4 = QVP2P_DownloadPause@4 @28
#   cdecl:                          QVP2P_SaveContext @38
#
# The import library that ld writes from that file names each import by its
# export name, so a host's call to _QVP2P_Init@8 finds nothing in it. A second
# file (HOST_OUT) gives dlltool the calling side: the decorated symbol, then the
# name to import ("==").
#   QVP2P_Init@8 @1 == QVP2P_Init
#   QVP2P_DownloadPause@4 @28 == _QVP2P_DownloadPause@4
#   QVP2P_SaveContext @38

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  include(${CMAKE_CURRENT_LIST_DIR}/ExportTable.cmake)
  rdz_read_export_table("${IN}" table)
  set(text "; Generated from src/api/exports.txt.\nLIBRARY \"RiDizIvo.dll\"\nEXPORTS\n")
  set(host_text "${text}")
  foreach(ordinal name winname convention bytes defined IN ZIP_LISTS table_ORDINAL table_NAME table_WINNAME
                                                                     table_CONVENTION table_BYTES table_DEFINED)
    if(NOT defined STREQUAL "yes")
      continue()
    endif()
    if(convention STREQUAL "stdcall")
      set(internal "${name}@${bytes}")
    else()
      set(internal "${name}")
    endif()
    if(winname STREQUAL internal)
      string(APPEND text "    ${winname} @${ordinal}\n")
      string(APPEND host_text "    ${winname} @${ordinal}\n")
    else()
      string(APPEND text "    ${winname} = ${internal} @${ordinal}\n")
      string(APPEND host_text "    ${internal} @${ordinal} == ${winname}\n")
    endif()
  endforeach()
  if(DEFINED OUT)
    rdz_write_if_changed("${OUT}" "${text}")
  endif()
  if(DEFINED HOST_OUT)
    rdz_write_if_changed("${HOST_OUT}" "${host_text}")
  endif()
  return()
endif()

set(_rdz_def ${CMAKE_BINARY_DIR}/generated/RiDizIvo.def)
set(_rdz_host_def ${CMAKE_BINARY_DIR}/generated/RiDizIvo-import.def)
add_custom_command(
  OUTPUT ${_rdz_def} ${_rdz_host_def}
  COMMAND ${CMAKE_COMMAND} -DIN=${RDZ_EXPORT_LIST} -DOUT=${_rdz_def} -DHOST_OUT=${_rdz_host_def}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${RDZ_EXPORT_LIST} ${CMAKE_CURRENT_LIST_FILE} ${CMAKE_CURRENT_LIST_DIR}/ExportTable.cmake
  COMMENT "Generating the module-definition files")
add_custom_target(rdz_module_definition DEPENDS ${_rdz_def} ${_rdz_host_def})
add_dependencies(RiDizIvo rdz_module_definition)
# A .def among the sources goes to MinGW's link line; with it ld exports only its names.
target_sources(RiDizIvo PRIVATE ${_rdz_def})
set_target_properties(RiDizIvo PROPERTIES PREFIX "" OUTPUT_NAME RiDizIvo)
# A convention that differs from the table must fail the link, not be patched over.
target_link_options(RiDizIvo PRIVATE -Wl,--disable-stdcall-fixup -Wl,--no-undefined)
set_property(TARGET RiDizIvo APPEND PROPERTY LINK_DEPENDS ${_rdz_def})
# Programs that link the DLL get the import library made from the calling side.
find_program(RDZ_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool dlltool REQUIRED)
add_custom_command(TARGET RiDizIvo POST_BUILD
                   COMMAND ${RDZ_DLLTOOL} -d ${_rdz_host_def} -D $<TARGET_FILE_NAME:RiDizIvo>
                           -l $<TARGET_LINKER_FILE:RiDizIvo>
                   VERBATIM)
set_property(TARGET RiDizIvo APPEND PROPERTY LINK_DEPENDS ${_rdz_host_def})
