# The one reader of the export table (src/api/exports.txt). Every file that
# needs the table includes this one and calls rdz_read_export_table; a row that
# breaks a rule stops configuration or the script with the file and line.
#
# Columns, one export a row ('#' starts a comment line):
#   ordinal  name  windows-export-name  convention  argument-bytes  defined
# Messages put the fault on its own line, which CMake does not wrap.
# Rules:
#   ordinal      1 to the last ordinal (below), each once, in rising order, none
#                left out: 1 to 45 are the library's designed interface, the
#                rows after them its extensions
#   name         QVP2P_ and letters, digits or '_', each once
#   convention   stdcall or cdecl
#   bytes        the 32-bit argument bytes, a multiple of 4
#   export name  stdcall: the name, or its decoration _name@bytes;
#                cdecl: the name
#   defined      yes or no
#
#   rdz_read_export_table(<file> <prefix>)
# sets, in the caller's scope, one list per column, a row per element:
#   <prefix>_ORDINAL <prefix>_NAME <prefix>_WINNAME <prefix>_CONVENTION
#   <prefix>_BYTES <prefix>_DEFINED (yes/no), and <prefix>_COUNT; and
#   <prefix>_DESIGN_ORDINALS (45) and <prefix>_LAST_ORDINAL.
#
#   rdz_write_export_table(<file> <prefix>)
# writes such lists back as a table. Tests derive tables from the real one with
#   rdz_export_table_set_row(<prefix> <index> [ORDINAL o] [NAME n] [WINNAME w] [CONVENTION c]
#                            [BYTES b] [DEFINED d])
#   rdz_export_table_swap_rows(<prefix> <index> <index>)   (all but the ordinal)

include_guard(GLOBAL)

function(rdz_read_export_table file prefix)
  # The designed interface has 45 exports; the extensions follow at 46 and up.
  # Adding an extension adds its row to the table and raises the last ordinal.
  set(design_ordinals 45)
  set(max_ordinal 50)
  file(STRINGS "${file}" lines)
  set(ordinals "")
  set(names "")
  set(winnames "")
  set(conventions "")
  set(bytes_list "")
  set(defined_list "")
  set(expected 1)
  set(line_no 0)
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
      continue()
    endif()
    set(where "${file}:${line_no}")
    string(STRIP "${line}" row)
    string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
    list(LENGTH fields n)
    if(NOT n EQUAL 6)
      message(FATAL_ERROR "${where}:\n  a row needs six columns, this one has ${n}: '${row}'")
    endif()
    list(GET fields 0 ordinal)
    list(GET fields 1 name)
    list(GET fields 2 winname)
    list(GET fields 3 convention)
    list(GET fields 4 bytes)
    list(GET fields 5 defined)

    if(NOT ordinal MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${where}:\n  ordinal '${ordinal}' is not a number from 1")
    endif()
    if(ordinal IN_LIST ordinals)
      message(FATAL_ERROR "${where}:\n  ordinal ${ordinal} appears twice")
    endif()
    if(ordinal GREATER max_ordinal)
      message(FATAL_ERROR "${where}:\n  ordinal ${ordinal} is beyond ${max_ordinal}")
    endif()
    if(NOT ordinal EQUAL expected)
      message(FATAL_ERROR "${where}:\n  ordinal ${ordinal} out of order, ${expected} expected")
    endif()
    math(EXPR expected "${expected} + 1")

    if(NOT name MATCHES "^QVP2P_[A-Za-z0-9_]+$")
      message(FATAL_ERROR "${where}:\n  '${name}' is not an export name")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "${where}:\n  ${name} appears twice")
    endif()

    if(NOT bytes MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${where}:\n  argument bytes '${bytes}' of ${name} are not a number")
    endif()
    math(EXPR rest "${bytes} % 4")
    if(NOT rest EQUAL 0)
      message(FATAL_ERROR "${where}:\n  argument bytes ${bytes} of ${name} are not a multiple of 4")
    endif()

    if(convention STREQUAL "stdcall")
      if(NOT winname STREQUAL name AND NOT winname STREQUAL "_${name}@${bytes}")
        message(FATAL_ERROR "${where}:\n  Windows export name ${winname} of ${name} is neither ${name} nor _${name}@${bytes}")
      endif()
    elseif(convention STREQUAL "cdecl")
      if(NOT winname STREQUAL name)
        message(FATAL_ERROR "${where}:\n  Windows export name ${winname} of the cdecl ${name} must be ${name}")
      endif()
    else()
      message(FATAL_ERROR "${where}:\n  unknown calling convention '${convention}' of ${name}")
    endif()

    if(NOT defined MATCHES "^(yes|no)$")
      message(FATAL_ERROR "${where}:\n  defined flag '${defined}' of ${name} is neither yes nor no")
    endif()

    list(APPEND ordinals ${ordinal})
    list(APPEND names ${name})
    list(APPEND winnames ${winname})
    list(APPEND conventions ${convention})
    list(APPEND bytes_list ${bytes})
    list(APPEND defined_list ${defined})
  endforeach()
  list(LENGTH ordinals count)
  if(NOT count EQUAL max_ordinal)
    message(FATAL_ERROR "${file}:\n  ${count} rows, ${max_ordinal} expected")
  endif()

  set(${prefix}_ORDINAL "${ordinals}" PARENT_SCOPE)
  set(${prefix}_NAME "${names}" PARENT_SCOPE)
  set(${prefix}_WINNAME "${winnames}" PARENT_SCOPE)
  set(${prefix}_CONVENTION "${conventions}" PARENT_SCOPE)
  set(${prefix}_BYTES "${bytes_list}" PARENT_SCOPE)
  set(${prefix}_DEFINED "${defined_list}" PARENT_SCOPE)
  set(${prefix}_COUNT ${count} PARENT_SCOPE)
  set(${prefix}_DESIGN_ORDINALS ${design_ordinals} PARENT_SCOPE)
  set(${prefix}_LAST_ORDINAL ${max_ordinal} PARENT_SCOPE)
endfunction()

function(rdz_write_export_table file prefix)
  set(text "# ordinal  name  windows-export-name  convention  argument-bytes  defined\n")
  math(EXPR last "${${prefix}_COUNT} - 1")
  foreach(i RANGE ${last})
    set(row "")
    foreach(column ORDINAL NAME WINNAME CONVENTION BYTES DEFINED)
      list(GET ${prefix}_${column} ${i} value)
      string(APPEND row "${value} ")
    endforeach()
    string(STRIP "${row}" row)
    string(APPEND text "${row}\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

function(rdz_export_table_set_row prefix index)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ORDINAL;NAME;WINNAME;CONVENTION;BYTES;DEFINED" "")
  foreach(column ORDINAL NAME WINNAME CONVENTION BYTES DEFINED)
    if(DEFINED arg_${column})
      set(values "${${prefix}_${column}}")
      list(REMOVE_AT values ${index})
      list(INSERT values ${index} ${arg_${column}})
      set(${prefix}_${column} "${values}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(rdz_export_table_swap_rows prefix i j)
  foreach(column NAME WINNAME CONVENTION BYTES DEFINED)
    set(values "${${prefix}_${column}}")
    list(GET values ${i} a)
    list(GET values ${j} b)
    list(REMOVE_AT values ${i})
    list(INSERT values ${i} ${b})
    list(REMOVE_AT values ${j})
    list(INSERT values ${j} ${a})
    set(${prefix}_${column} "${values}" PARENT_SCOPE)
  endforeach()
endfunction()

# Writes `text` to `file` unless the file already holds it, so that an
# unchanged table does not relink what depends on the file.
function(rdz_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
