# Writes the export list as rows of a C++ table for the host program test:
#   {ordinal, "plain name", "export name", stdcall, argument bytes, defined},
# Script mode: cmake -DIN=<exports.txt> -DOUT=<export_table.inc> -P HostExportTable.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExportTable.cmake)
rdz_read_export_table("${IN}" table)
set(text "// Generated from src/api/exports.txt.\n")
foreach(ordinal name winname convention bytes defined IN ZIP_LISTS table_ORDINAL table_NAME table_WINNAME
                                                                   table_CONVENTION table_BYTES table_DEFINED)
  if(convention STREQUAL "stdcall")
    set(stdcall true)
  else()
    set(stdcall false)
  endif()
  if(defined STREQUAL "yes")
    set(defined true)
  else()
    set(defined false)
  endif()
  string(APPEND text "{${ordinal}, \"${name}\", \"${winname}\", ${stdcall}, ${bytes}, ${defined}},\n")
endforeach()
rdz_write_if_changed("${OUT}" "${text}")
