# Reads an export table and says whether it keeps every rule.
# Script mode: cmake -DIN=<exports.txt> -P ReadTable.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExportTable.cmake)
rdz_read_export_table("${IN}" table)
message(STATUS "${table_COUNT} rows keep the rules")
