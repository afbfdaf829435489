# zra run in-process (zra_in_process.h): for the tests of its commands and the fuzz
# target of its reading commands, so it needs nothing of GoogleTest. Included by both;
# the first defines it.
if(NOT TARGET zra_in_process)
  add_library(zra_in_process STATIC ${CMAKE_CURRENT_LIST_DIR}/zra_in_process.cpp)
  target_include_directories(zra_in_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zra_in_process PUBLIC zra_cli)
endif()
