# Build helpers shared by every folder.

set(RDZ_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(RDZ_ROOT ${RDZ_ROOT} ABSOLUTE)

if(WIN32)
  # Windows names its DLLs without a "lib" prefix and finds them beside the
  # program, so every program and DLL of the build goes to one folder.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Warnings for our own targets.
function(rdz_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${RDZ_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
                                             $<$<BOOL:${RDZ_WERROR}>:-Werror>)
  endif()
endfunction()

# The fuzz build instruments every object for libFuzzer's coverage feedback; only
# the fuzz targets link libFuzzer itself (rdz_add_fuzzer).
if(RDZ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(RDZ_SANITIZE)
  list(JOIN RDZ_SANITIZE "," _rdz_san)
  add_compile_options(-fsanitize=${_rdz_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_rdz_san})
endif()

function(rdz_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every subfolder that has a CMakeLists.txt, in name order, those named
# FIRST before the rest (folders whose targets others test for with TARGET).
#   rdz_add_all_subdirectories([FIRST <dir>...])
function(rdz_add_all_subdirectories)
  cmake_parse_arguments(ARG "" "" "FIRST" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  if(ARG_FIRST)
    list(REMOVE_ITEM children ${ARG_FIRST})
    list(PREPEND children ${ARG_FIRST})
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Puts one folder on a target's include path under its own name and nothing beside
# it: the include root is a folder of the build tree that holds a single link,
# <name> -> <dir>, so that "<name>/x.h" resolves and no other folder of the
# repository does. A floor of the client library thus sees its own headers and
# those of the floors it links, and an include of a higher floor fails to compile.
#   rdz_floor_include(<target> <PUBLIC|INTERFACE|PRIVATE> <dir> <name>)
function(rdz_floor_include target scope dir name)
  set(root ${CMAKE_BINARY_DIR}/floors/${name})
  if(NOT IS_SYMLINK ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# One subsystem of the client library: a static library of the folder's .cpp
# files (and those of an optional platform subfolder). It sees the public headers,
# its own folder and those of its DEPS, as "<name>/x.h".
#   rdz_subsystem(<name> [PLATFORM_DIR <dir>] [DEPS <targets>...])
function(rdz_subsystem name)
  cmake_parse_arguments(ARG "" "PLATFORM_DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_PLATFORM_DIR)
    file(GLOB psources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PLATFORM_DIR}/*.cpp)
    list(APPEND sources ${psources})
  endif()
  if(sources)
    add_library(rdz_${name} STATIC ${sources})
    rdz_floor_include(rdz_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${name})
    target_include_directories(rdz_${name} PUBLIC ${RDZ_ROOT}/include)
    target_compile_definitions(rdz_${name} PUBLIC RIDIZIVO_BUILD)
    target_link_libraries(rdz_${name} PUBLIC ${ARG_DEPS})
    rdz_warnings(rdz_${name})
  else()
    add_library(rdz_${name} INTERFACE)
    rdz_floor_include(rdz_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${name})
    target_include_directories(rdz_${name} INTERFACE ${RDZ_ROOT}/include)
    target_compile_definitions(rdz_${name} INTERFACE RIDIZIVO_BUILD)
    target_link_libraries(rdz_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
#   rdz_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
function(rdz_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A test may reach into any floor of the client library (and some build an
  # export's source into themselves); the floors' own paths do not hold each other.
  target_include_directories(${name} PRIVATE ${RDZ_ROOT}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} rdz_gtest_main)
  rdz_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${RDZ_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# A libFuzzer target (built only with RDZ_FUZZ and clang).
#   rdz_add_fuzzer(<name> SOURCES ... [LIBS ...])
function(rdz_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT RDZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY RDZ_FUZZERS ${name})
endfunction()

# Shared libraries are linked with every symbol resolved, except under clang's
# sanitizers, whose runtime lives in the executable and is unknown to the link.
if(RDZ_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(RDZ_NO_UNDEFINED "")
else()
  set(RDZ_NO_UNDEFINED -Wl,--no-undefined)
endif()
