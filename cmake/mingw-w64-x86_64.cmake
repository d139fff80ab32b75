# Cross-compiling for 64-bit Windows with Debian's MinGW-w64.
# QUORVEL_MINGW_PREFIX (cache or environment variable) names the prefix with the Windows builds of the
# libraries (see scripts/windows/build-prefix.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix flavour: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT QUORVEL_MINGW_PREFIX AND DEFINED ENV{QUORVEL_MINGW_PREFIX})
    set(QUORVEL_MINGW_PREFIX "$ENV{QUORVEL_MINGW_PREFIX}")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_MINGW_PREFIX)

# The prefix first: its libraries win over any of the same name in the MinGW system folder.
set(CMAKE_FIND_ROOT_PATH ${QUORVEL_MINGW_PREFIX} /usr/x86_64-w64-mingw32)
# Programs run on the build machine; libraries, headers and packages come from the target side only,
# so no Linux library of the same name is ever picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
