# The image fixtures (fixtures.h): pictures of known pixels in every format, for the
# tests and the gallery's fuzz target alike. Included by both; the first defines it.
if(NOT TARGET image_fixtures)
  find_package(JPEG REQUIRED)
  add_library(image_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp)
  target_include_directories(image_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  # SYSTEM: stb's implementation is compiled from its header and is not held to our
  # warning flags. libsquish compresses the DXT fixtures, libjpeg the progressive ones.
  target_include_directories(image_fixtures SYSTEM PRIVATE ${ZRA_STB_INCLUDE_DIR}
                             ${ZRA_SQUISH_INCLUDE_DIR})
  target_link_libraries(image_fixtures PUBLIC zra::image PRIVATE ${ZRA_SQUISH_LIBRARY} JPEG::JPEG)
endif()
