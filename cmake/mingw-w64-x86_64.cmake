# 64-bit Windows (packages g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev).
set(ZRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
