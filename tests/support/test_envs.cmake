# The Env test doubles (test_envs.h), for the tests and the fuzz targets alike, so it
# needs nothing of GoogleTest. Included by both; the first defines it.
if(NOT TARGET test_envs)
  add_library(test_envs STATIC ${CMAKE_CURRENT_LIST_DIR}/test_envs.cpp)
  target_include_directories(test_envs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(test_envs PUBLIC zra::zra)
endif()
