# Installation rules and packages, included by the top-level CMakeLists.txt once the three
# programs exist.
#
#   cmake --install build/linux --prefix DIR    bin/, share/man/man1/, share/doc/zrapack/,
#                                               share/bash-completion/completions/
#   cmake --build --preset linux --target package
#                                               zrapack_VERSION_ARCH.deb (Linux)
#                                               zrapack-VERSION-win64.zip (Windows)
#
# The version comes from project(); nothing here repeats it.
include(GNUInstallDirs)

set(ZRA_PACKAGE_NAME zrapack)

if(WIN32)
  # The zip holds the programs beside their README and LICENSE, and the manual pages as
  # HTML in manual/ (Windows has no man).
  install(TARGETS ZraPack ZraUnpack zra_tool RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  find_program(ZRA_MANDOC mandoc)
  if(ZRA_MANDOC)
    set(pages)
    foreach(page ZraPack ZraUnpack zra)
      set(html ${CMAKE_BINARY_DIR}/manual/${page}.html)
      add_custom_command(
        OUTPUT ${html}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/manual
        COMMAND ${ZRA_MANDOC} -T html ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${html}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
        COMMENT "The manual page ${page}(1) as HTML"
        VERBATIM)
      list(APPEND pages ${html})
    endforeach()
    add_custom_target(zra_manual_html ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION manual)
  else()
    message(STATUS "mandoc not found (Debian: mandoc): the zip leaves the manual pages out")
  endif()
else()
  install(TARGETS ZraPack ZraUnpack zra_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/ZraPack.1 ${PROJECT_SOURCE_DIR}/man/ZraUnpack.1
                ${PROJECT_SOURCE_DIR}/man/zra.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where bash-completion looks for a command's completion when it is first needed.
  install(FILES ${PROJECT_SOURCE_DIR}/zra/completion/zra.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME zra)
  # The package's name, not the project's, so that Debian finds the licence in its place.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZRA_PACKAGE_NAME})
endif()

set(CPACK_PACKAGE_NAME ${ZRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ZraPack authors")
set(CPACK_PACKAGE_CONTACT "ZraPack maintainers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack and unpack .zra game-asset archives")
set(CPACK_PACKAGE_DESCRIPTION
    "ZraPack collects every bitmap, Targa, JPEG and DDS image and the model and
animation files of one folder and writes them, each compressed with zlib, into
one .zra archive. ZraUnpack lists such an archive or extracts every file of it
into a folder. zra lists, extracts by pattern, tests, compares and edits such
archives in the manner of other Unix tools, with JSON output for scripts.
libzra, with its headers, reads and writes them from other programs.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Packages are built from the build tree; a source package would sweep up build/ too.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/out/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME ${ZRA_PACKAGE_NAME}-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME ${ZRA_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  # zrapack_VERSION_ARCH.deb, with the architecture from dpkg.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends is computed from the binaries by dpkg-shlibdeps (package dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Python module (-DZRA_PYTHON=ON) is there for the Python it was built for.
  if(ZRA_PYTHON_DEB_RECOMMENDS)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${ZRA_PYTHON_DEB_RECOMMENDS})
  endif()
endif()

include(CPack)
