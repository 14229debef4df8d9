# The library's sources, one list for every target built from them: the library itself, and the
# sanitized copies that the tests, the fuzz targets and their replays link straight in.
set(nessel_sources
  ${CMAKE_CURRENT_LIST_DIR}/src/hashfn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/buckets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dispatch.cpp)
