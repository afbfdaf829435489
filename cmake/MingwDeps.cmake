# A cross build for Windows builds the libraries of zra's pictures and gallery itself
# (libsquish, libjpeg-turbo, libmicrohttpd: Debian packages them for the build machine
# only), from Debian's source packages, once per build tree: cmake/mingw-deps.sh. stb
# is header-only and portable: the build machine's headers serve.
set(ZRA_MINGW_DEPS ${CMAKE_BINARY_DIR}/mingw-deps CACHE PATH
    "Where the Windows build keeps the libraries it builds from Debian's sources")
option(ZRA_MINGW_BUILD_DEPS "Build libsquish, libjpeg-turbo and libmicrohttpd for Windows" ON)

if(ZRA_MINGW_BUILD_DEPS)
  cmake_host_system_information(RESULT ZRA_MINGW_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/mingw-deps.sh ${ZRA_MINGW_TRIPLET} ${CMAKE_TOOLCHAIN_FILE}
            ${ZRA_MINGW_DEPS} ${ZRA_MINGW_JOBS}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the libraries for ${ZRA_MINGW_TRIPLET} could not be built (cmake/mingw-deps.sh); "
                        "-DZRA_MINGW_BUILD_DEPS=OFF builds zra without pictures and gallery")
  endif()
  # Searched like the target's own root.
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZRA_MINGW_DEPS}/${ZRA_MINGW_TRIPLET})
endif()

# stb's headers alone, without the rest of the host's /usr/include.
find_path(ZRA_STB_INCLUDE_DIR stb_image.h PATHS /usr/include/stb NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
