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
  file(STRINGS "${IN}" rows)
  set(text "; Generated from src/api/exports.txt.\nLIBRARY \"RiDizIvo.dll\"\nEXPORTS\n")
  set(host_text "${text}")
  set(seen_ordinals "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^[ \t]*#" OR row MATCHES "^[ \t]*$")
      continue()
    endif()
    string(STRIP "${row}" row)
    string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
    list(LENGTH fields n)
    if(NOT n EQUAL 6)
      message(FATAL_ERROR "${IN}: a row needs six columns: '${row}'")
    endif()
    list(GET fields 0 ordinal)
    list(GET fields 1 name)
    list(GET fields 2 winname)
    list(GET fields 3 convention)
    list(GET fields 4 bytes)
    list(GET fields 5 defined)
    if(NOT ordinal MATCHES "^[1-9][0-9]*$" OR NOT bytes MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${IN}: bad ordinal or argument bytes: '${row}'")
    endif()
    if(ordinal IN_LIST seen_ordinals)
      message(FATAL_ERROR "${IN}: ordinal ${ordinal} appears twice")
    endif()
    list(APPEND seen_ordinals ${ordinal})
    if(NOT defined STREQUAL "yes")
      continue()
    endif()
    if(convention STREQUAL "stdcall")
      set(internal "${name}@${bytes}")
    elseif(convention STREQUAL "cdecl")
      set(internal "${name}")
    else()
      message(FATAL_ERROR "${IN}: unknown calling convention '${convention}' of ${name}")
    endif()
    if(winname STREQUAL internal)
      string(APPEND text "    ${winname} @${ordinal}\n")
      string(APPEND host_text "    ${winname} @${ordinal}\n")
    else()
      string(APPEND text "    ${winname} = ${internal} @${ordinal}\n")
      string(APPEND host_text "    ${internal} @${ordinal} == ${winname}\n")
    endif()
  endforeach()
  foreach(pair IN ITEMS "OUT;text" "HOST_OUT;host_text")
    list(GET pair 0 file_var)
    list(GET pair 1 text_var)
    if(NOT DEFINED ${file_var})
      continue()
    endif()
    set(old "")
    if(EXISTS "${${file_var}}")
      file(READ "${${file_var}}" old)
    endif()
    if(NOT "${old}" STREQUAL "${${text_var}}")
      file(WRITE "${${file_var}}" "${${text_var}}")
    endif()
  endforeach()
  return()
endif()

set(_rdz_def ${CMAKE_BINARY_DIR}/generated/RiDizIvo.def)
set(_rdz_host_def ${CMAKE_BINARY_DIR}/generated/RiDizIvo-import.def)
add_custom_command(
  OUTPUT ${_rdz_def} ${_rdz_host_def}
  COMMAND ${CMAKE_COMMAND} -DIN=${RDZ_EXPORT_LIST} -DOUT=${_rdz_def} -DHOST_OUT=${_rdz_host_def}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${RDZ_EXPORT_LIST} ${CMAKE_CURRENT_LIST_FILE}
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
