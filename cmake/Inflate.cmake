# Chooses the Deflate and CRC-32 backend at configure time: ISA-L where the
# build finds it (several times zlib's speed on x86-64 Linux), zlib
# otherwise, e.g. for the Windows build, which has no ISA-L package.
# -DMAPDATA_INFLATE=zlib forces the fallback.
find_package(ZLIB REQUIRED)
set(MAPDATA_INFLATE "auto" CACHE STRING "Deflate backend: auto, isal or zlib")
set_property(CACHE MAPDATA_INFLATE PROPERTY STRINGS auto isal zlib)

if(NOT MAPDATA_INFLATE STREQUAL "zlib")
  find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h)
  find_library(ISAL_LIBRARY isal)
endif()
if(MAPDATA_INFLATE STREQUAL "isal" AND NOT (ISAL_INCLUDE_DIR AND ISAL_LIBRARY))
  message(FATAL_ERROR "MAPDATA_INFLATE=isal, but ISA-L (libisal-dev) was not found")
endif()

if(NOT MAPDATA_INFLATE STREQUAL "zlib" AND ISAL_INCLUDE_DIR AND ISAL_LIBRARY)
  message(STATUS "Deflate backend: ISA-L (${ISAL_LIBRARY})")
  add_library(mapdata_inflate STATIC ${CMAKE_SOURCE_DIR}/src/zip/codec_isal.cpp)
  target_include_directories(mapdata_inflate PRIVATE ${ISAL_INCLUDE_DIR})
  target_link_libraries(mapdata_inflate PRIVATE ${ISAL_LIBRARY})
else()
  message(STATUS "Deflate backend: zlib")
  add_library(mapdata_inflate STATIC ${CMAKE_SOURCE_DIR}/src/zip/codec_zlib.cpp)
  target_link_libraries(mapdata_inflate PRIVATE ZLIB::ZLIB)
endif()
target_include_directories(mapdata_inflate PUBLIC ${CMAKE_SOURCE_DIR}/src)
