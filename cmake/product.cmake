# The product: the market-data library.
#
# All of its objects are compiled once, with hidden visibility, into an object
# library. The shared library exports only what the API headers mark; tests link
# the same objects as a static archive so they can reach the internals.

set(GFEX_PRODUCT_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/public/string
  ${PROJECT_SOURCE_DIR}/public/log
  ${PROJECT_SOURCE_DIR}/public/config
  ${PROJECT_SOURCE_DIR}/public/signal
  ${PROJECT_SOURCE_DIR}/public/reg
  ${PROJECT_SOURCE_DIR}/public/dma
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/exchange/gfex/interface
  ${PROJECT_SOURCE_DIR}/exchange/gfex/common
  ${PROJECT_SOURCE_DIR}/exchange/gfex/local_multi/include
  ${PROJECT_SOURCE_DIR}/exchange/gfex/local_multi/src)

set(GFEX_PRODUCT_SOURCES
  public/log/CommonLog.cpp
  public/config/IniReader.cpp
  public/signal/SignalProcess.cpp
  public/reg/DriveRegEnyx.cpp
  public/dma/DriveDMAEnyx.cpp
  exchange/gfex/local_multi/src/ContractIndexLearner.cpp
  exchange/gfex/local_multi/src/SessionCounters.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Recv.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Config.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Fpga.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Subscribe.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_ContractIndex.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_IndexFile.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Tcp.cpp
  exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Dmqp.cpp)

add_library(gfex_md_objects OBJECT ${GFEX_PRODUCT_SOURCES})
target_include_directories(gfex_md_objects PUBLIC ${GFEX_PRODUCT_INCLUDE_DIRS})
# zlib: the index file's checksum. PRIVATE, so that it stays out of the exported
# interface: the shared library records libz.so.1 itself and an application never
# links it; the static archive the tests link gets it as a link-only dependency.
target_link_libraries(gfex_md_objects PUBLIC gfex_hw Threads::Threads PRIVATE gfex_warnings ZLIB::ZLIB)
set_target_properties(gfex_md_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Calls into other shared objects (the card's poll on the receive path) go through
# the GOT directly instead of a PLT stub: one jump less per call, and no lazy binding.
target_compile_options(gfex_md_objects PRIVATE -fno-plt)
# The dispatch calls the application's callbacks through their virtual slots; g++
# would first compare the slot with the base class's empty default (a load and a
# branch per record), which never pays: an application always overrides it.
set_property(SOURCE exchange/gfex/local_multi/src/VemoGfexMdApiImpl_Recv.cpp APPEND PROPERTY
  COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-fno-devirtualize-speculatively>)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# The shared library applications link.
add_library(vemogfexmd SHARED)
add_library(gfex::md ALIAS vemogfexmd)
target_link_libraries(vemogfexmd PRIVATE gfex_md_objects)
target_include_directories(vemogfexmd PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/exchange/gfex/interface>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vemogfexmd>)
set_target_properties(vemogfexmd PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  EXPORT_NAME md
  INSTALL_RPATH "$ORIGIN")
target_link_options(vemogfexmd PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/vemogfexmd.map)
if(NOT GFEX_SANITIZE)
  # Under a sanitizer the runtime comes with the executable, so the library has
  # undefined references by design.
  target_link_options(vemogfexmd PRIVATE -Wl,--no-undefined)
endif()
set_property(TARGET vemogfexmd APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/vemogfexmd.map)

# The same objects for tests, which reach internals the shared library hides.
add_library(gfex_md_internal STATIC)
target_link_libraries(gfex_md_internal PUBLIC gfex_md_objects)

# ---- install: library, the two public headers, CMake package, pkg-config ----
include(CMakePackageConfigHelpers)
install(TARGETS vemogfexmd EXPORT VemoGfexMdTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vemogfexmd)
if(NOT GFEX_USE_VENDOR_HW)
  # Without the vendor's library on the machine, the virtual card's stand-in is
  # what the installed library loads.
  install(TARGETS vcard_hw LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES
  exchange/gfex/interface/VemoGfexMdApi.h
  exchange/gfex/interface/VemoGfexMdStruct.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vemogfexmd)
install(EXPORT VemoGfexMdTargets NAMESPACE gfex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VemoGfexMd)
configure_package_config_file(cmake/VemoGfexMdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VemoGfexMdConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VemoGfexMd)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VemoGfexMdConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VemoGfexMdConfig.cmake
  ${PROJECT_BINARY_DIR}/VemoGfexMdConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VemoGfexMd)
configure_file(cmake/vemogfexmd.pc.in ${PROJECT_BINARY_DIR}/vemogfexmd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vemogfexmd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
