# zra_install_library(TARGET EXPORT_NAME NAME HEADERS FILE...): a library of the zra
# package, versioned as the project is, which find_package(zra) gives as zra::NAME; its
# headers go into include/zra/. Not on Windows, where the zip carries the programs alone.
function(zra_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EXPORT_NAME" "HEADERS")
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
  )
  if(NOT WIN32)
    install(TARGETS ${target} EXPORT zraTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zra)
  endif()
endfunction()
