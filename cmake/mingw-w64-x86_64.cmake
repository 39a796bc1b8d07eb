# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers
# (packages g++-mingw-w64-x86-64-posix and mingw-w64).
#
# - The "posix" thread model of the compiler is used: std::thread and
#   std::mutex need it (the "win32" flavour has no std::thread in GCC 12).
# - Programs are linked fully static, so the .exe needs no DLL besides the
#   system ones (KERNEL32, msvcrt, WS2_32, MSWSOCK).
# - MinGW does not search /usr/include. The header-only dependencies (Asio,
#   fmt, CLI11) are copied from the host into <build>/third_party/include and
#   handed to the top-level CMakeLists.txt through SOCKS5_THIRD_PARTY_INCLUDE.
# - Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), through
#   scripts/wine-run.sh, which uses the Wine prefix <build>/wineprefix unless
#   WINEPREFIX is set.
#
# Used by the "mingw" configure preset:  cmake --preset mingw

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SOCKS5_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(SOCKS5_MINGW_CXX NAMES ${SOCKS5_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(SOCKS5_MINGW_CC NAMES ${SOCKS5_MINGW_TRIPLET}-gcc-posix REQUIRED)
set(CMAKE_CXX_COMPILER ${SOCKS5_MINGW_CXX})
set(CMAKE_C_COMPILER ${SOCKS5_MINGW_CC})
find_program(SOCKS5_MINGW_RC NAMES ${SOCKS5_MINGW_TRIPLET}-windres)
if(SOCKS5_MINGW_RC)
  set(CMAKE_RC_COMPILER ${SOCKS5_MINGW_RC})
endif()

# Look for target libraries and headers only in the MinGW sysroot, and for
# programs only on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SOCKS5_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: libstdc++, libgcc and winpthreads go into the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Everything below belongs to the real build tree, not to CMake's own
# compiler checks (try_compile projects read this file too).
get_property(SOCKS5_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(SOCKS5_IN_TRY_COMPILE)
  return()
endif()

# Header-only dependencies, copied from the host (Debian: libasio-dev,
# libfmt-dev, libcli11-dev). file(COPY) skips files that are already up to
# date.
set(SOCKS5_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Host directory that holds asio.hpp, asio/, fmt/ and CLI/ for the cross build")
set(_socks5_third_party ${CMAKE_BINARY_DIR}/third_party/include)
foreach(_item asio.hpp asio fmt CLI)
  if(NOT EXISTS ${SOCKS5_HOST_INCLUDE_DIR}/${_item})
    message(FATAL_ERROR "${SOCKS5_HOST_INCLUDE_DIR}/${_item} is missing (install libasio-dev, "
                        "libfmt-dev and libcli11-dev, or set SOCKS5_HOST_INCLUDE_DIR)")
  endif()
  file(COPY ${SOCKS5_HOST_INCLUDE_DIR}/${_item} DESTINATION ${_socks5_third_party})
endforeach()
set(SOCKS5_THIRD_PARTY_INCLUDE ${_socks5_third_party} CACHE PATH
    "Private copy of the header-only dependencies for the cross build")

# GoogleTest for the cross build is built from this source tree
# (Debian package googletest); see tests/CMakeLists.txt.
set(SOCKS5_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest source tree built with the cross compiler")

# Run test programs under Wine. Tests are listed when CTest runs, not at build
# time, so building needs no Wine.
get_filename_component(_socks5_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${_socks5_root}/scripts/wine-run.sh;--default-prefix;${CMAKE_BINARY_DIR}/wineprefix"
    CACHE STRING "Runs a Windows program under Wine")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
