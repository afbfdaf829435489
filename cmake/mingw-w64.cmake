# Cross build for Windows with Debian's mingw-w64, shared by the toolchain files
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake, which set ZRA_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first. The programs are linked statically, the C++ runtime,
# winpthread and zlib included, so that they run on a Windows with nothing installed
# but the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::thread needs it, g++ 12's win32 model lacks it.
set(CMAKE_C_COMPILER ${ZRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZRA_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# libz.a rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
