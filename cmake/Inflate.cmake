# Chooses the Deflate and CRC-32 backend: zlib everywhere; a faster one may
# be added here for platforms that have it.
find_package(ZLIB REQUIRED)
add_library(mapdata_inflate STATIC ${CMAKE_SOURCE_DIR}/src/zip/codec_zlib.cpp)
target_include_directories(mapdata_inflate PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(mapdata_inflate PRIVATE ZLIB::ZLIB)
