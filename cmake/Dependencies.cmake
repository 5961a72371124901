# Outside packages. The client library needs only threads and the platform's
# crypto; tools and tests add GoogleTest, Google Benchmark, nlohmann-json and CLI11.
find_package(Threads REQUIRED)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(RDZ_BUILD_TESTS)
  find_package(GTest QUIET)
  if(GTest_FOUND)
    add_library(rdz_gtest_main INTERFACE)
    target_link_libraries(rdz_gtest_main INTERFACE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  elseif(EXISTS /usr/src/googletest/CMakeLists.txt)
    # Built from Debian's sources, for toolchains without a packaged copy.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(rdz_gtest_main INTERFACE)
    target_link_libraries(rdz_gtest_main INTERFACE gtest gmock gtest_main Threads::Threads)
  else()
    message(FATAL_ERROR "GoogleTest not found: install libgtest-dev and libgmock-dev")
  endif()
endif()

if(RDZ_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# Header-only packages: the cross build takes the build host's copy, each
# through a link to its own folder alone (one include folder per package), since
# the rest of the host's /usr/include must stay out of sight.
#   rdz_host_header_package(<target> <folder under /usr/include>)
function(rdz_host_header_package target folder)
  set(dir ${CMAKE_BINARY_DIR}/host-packages/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/${folder} ${dir}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()

find_package(nlohmann_json QUIET)
if(NOT nlohmann_json_FOUND AND CMAKE_CROSSCOMPILING AND EXISTS /usr/include/nlohmann/json.hpp)
  rdz_host_header_package(nlohmann_json::nlohmann_json nlohmann)
  set(nlohmann_json_FOUND TRUE)
endif()

# CLI11 for the command-line tools: CLI11::CLI11 on every platform.
find_package(CLI11 QUIET)
if(NOT CLI11_FOUND AND CMAKE_CROSSCOMPILING AND EXISTS /usr/include/CLI/CLI.hpp)
  rdz_host_header_package(CLI11::CLI11 CLI)
  set(CLI11_FOUND TRUE)
endif()

# Tests may run through a launcher (Wine for the Windows build).
set(RDZ_TEST_LAUNCHER "" CACHE STRING "Program that runs test executables")
