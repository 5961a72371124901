cmake_minimum_required(VERSION 3.25)
# Reads src/api/exports.txt and writes the Linux linker version script that
# exports exactly the defined names.
# Script mode: cmake -DIN=<exports.txt> -DOUT=<version script> -P ExportList.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ExportTable.cmake)
rdz_read_export_table("${IN}" table)
set(text "/* Generated from src/api/exports.txt. */\n{\n  global:\n")
foreach(name defined IN ZIP_LISTS table_NAME table_DEFINED)
  if(defined STREQUAL "yes")
    string(APPEND text "    ${name};\n")
  endif()
endforeach()
string(APPEND text "  local:\n    *;\n};\n")
rdz_write_if_changed("${OUT}" "${text}")
