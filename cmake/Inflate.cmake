# Chooses the Deflate and CRC-32 backend at configure time: ISA-L (several
# times zlib's speed on x86-64), zlib otherwise. -DMAPDATA_INFLATE=zlib
# forces the fallback; =isal makes a missing ISA-L a configure error.
#
# ISA-L is never the system's: scripts/build-isal builds the static library
# from Debian's source package with the project's patch (its inflate refuses
# the Huffman codes that zlib refuses, third_party/isa-l), once per machine
# and patch, for MinGW-w64 or natively, and this links it. A failed build
# stops the configure unless zlib was asked for, so neither build quietly
# comes out with the slower backend. MAPDATA_ISAL_PREFIX names a static
# ISA-L built elsewhere instead (scripts/release builds its own from a
# pinned source). Off x86-64 (no ISA-L build here), zlib it is.
#
# Each backend is a library of its own (mapdata_backend_zlib, and
# mapdata_backend_isal where ISA-L is found); mapdata_backend is the build's
# choice. zlib is always linked: on damaged data its answer is the one the
# program gives (src/deflate/inflate.h).
find_package(ZLIB REQUIRED)
set(MAPDATA_INFLATE "auto" CACHE STRING "Deflate backend: auto, isal or zlib")
set_property(CACHE MAPDATA_INFLATE PROPERTY STRINGS auto isal zlib)

set(MAPDATA_ISAL_PREFIX "" CACHE PATH
  "A static ISA-L (include/isa-l/*.h, lib/libisal.a) to link instead of scripts/build-isal's")

if(WIN32)
  set(isal_host mingw)
else()
  set(isal_host native)
endif()
if(NOT MAPDATA_INFLATE STREQUAL "zlib" AND MAPDATA_ISAL_PREFIX)
  if(NOT EXISTS ${MAPDATA_ISAL_PREFIX}/lib/libisal.a)
    message(FATAL_ERROR "MAPDATA_ISAL_PREFIX: no lib/libisal.a in ${MAPDATA_ISAL_PREFIX}")
  endif()
  set(ISAL_INCLUDE_DIR ${MAPDATA_ISAL_PREFIX}/include CACHE PATH "" FORCE)
  set(ISAL_LIBRARY ${MAPDATA_ISAL_PREFIX}/lib/libisal.a CACHE FILEPATH "" FORCE)
elseif(NOT MAPDATA_INFLATE STREQUAL "zlib" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-isal ${isal_host}
    OUTPUT_VARIABLE isal_prefix RESULT_VARIABLE isal_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT isal_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-isal failed (see above); "
                        "configure with -DMAPDATA_INFLATE=zlib to build with zlib instead")
  endif()
  set(ISAL_INCLUDE_DIR ${isal_prefix}/include CACHE PATH "" FORCE)
  set(ISAL_LIBRARY ${isal_prefix}/lib/libisal.a CACHE FILEPATH "" FORCE)
endif()
if(MAPDATA_INFLATE STREQUAL "isal" AND NOT (ISAL_INCLUDE_DIR AND ISAL_LIBRARY))
  message(FATAL_ERROR "MAPDATA_INFLATE=isal, but no ISA-L was built or given")
endif()

add_library(mapdata_backend_zlib STATIC ${CMAKE_SOURCE_DIR}/src/deflate/backend_zlib.cpp)
target_include_directories(mapdata_backend_zlib PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(mapdata_backend_zlib PRIVATE ZLIB::ZLIB)

if(ISAL_INCLUDE_DIR AND ISAL_LIBRARY)
  add_library(mapdata_backend_isal STATIC ${CMAKE_SOURCE_DIR}/src/deflate/backend_isal.cpp)
  target_include_directories(mapdata_backend_isal PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_include_directories(mapdata_backend_isal PRIVATE ${ISAL_INCLUDE_DIR})
  target_link_libraries(mapdata_backend_isal PRIVATE ${ISAL_LIBRARY})
endif()

if(NOT MAPDATA_INFLATE STREQUAL "zlib" AND TARGET mapdata_backend_isal)
  message(STATUS "Deflate backend: ISA-L (${ISAL_LIBRARY})")
  add_library(mapdata_backend STATIC ${CMAKE_SOURCE_DIR}/src/deflate/backend_use_isal.cpp)
  target_link_libraries(mapdata_backend PUBLIC mapdata_backend_isal mapdata_backend_zlib)
else()
  message(STATUS "Deflate backend: zlib")
  add_library(mapdata_backend STATIC ${CMAKE_SOURCE_DIR}/src/deflate/backend_use_zlib.cpp)
  target_link_libraries(mapdata_backend PUBLIC mapdata_backend_zlib)
endif()
target_include_directories(mapdata_backend PUBLIC ${CMAKE_SOURCE_DIR}/src)
