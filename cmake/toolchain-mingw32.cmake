# Cross build for 32-bit Windows with MinGW-w64 (posix threads flavour).
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(RDZ_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${RDZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RDZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RDZ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${RDZ_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Look for libraries, headers and packages of the target only; the build host's
# packages (its GoogleTest, its OpenSSL, its /usr/include) must never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${RDZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLLs and programs need nothing but system DLLs and each other: the GCC
# runtime, the C++ library and winpthread are linked in statically.
set(_rdz_static_runtime "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_rdz_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_rdz_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_rdz_static_runtime}")

# ctest runs every test program under Wine, headless, in the build's own prefix.
set(RDZ_WINE wine CACHE STRING "The Wine loader for 32-bit programs")
set(RDZ_TEST_LAUNCHER
    env -u DISPLAY WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${RDZ_WINE}
    CACHE STRING "Program that runs test executables")
