# 32-bit Windows (packages g++-mingw-w64-i686-posix and libz-mingw-w64-dev).
set(ZRA_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
