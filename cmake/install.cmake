# Installation: the public header, the static library (with the digest
# library it needs at link time), a CMake package (find_package(diskimage)
# gives the imported target diskimage::diskimage), a pkg-config file, and
# the command-line tools.
#
# Layout under the prefix: include/diskimage/diskimage.h, lib/libdiskimage.a,
# lib/libmd5.a, lib/cmake/diskimage/, lib/pkgconfig/diskimage.pc, bin/.
include(CMakePackageConfigHelpers)

set(DISKIMAGE_INSTALL_CMAKEDIR lib/cmake/diskimage)

install(FILES ${PROJECT_SOURCE_DIR}/diskimage/diskimage.h DESTINATION include/diskimage)

# diskimage links md5 privately; a static library still needs it at the
# host's link, so md5 travels in the same export set.
install(TARGETS diskimage md5 EXPORT diskimageTargets ARCHIVE DESTINATION lib)
install(EXPORT diskimageTargets NAMESPACE diskimage:: DESTINATION ${DISKIMAGE_INSTALL_CMAKEDIR})

file(WRITE ${PROJECT_BINARY_DIR}/diskimageConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(ZLIB)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
find_dependency(Libdeflate)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/diskimageTargets.cmake")
check_required_components(diskimage)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/diskimageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/diskimageConfig.cmake
  INSTALL_DESTINATION ${DISKIMAGE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/diskimageConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/diskimageConfig.cmake
              ${PROJECT_BINARY_DIR}/diskimageConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindLibdeflate.cmake
        DESTINATION ${DISKIMAGE_INSTALL_CMAKEDIR})

# The prefix is found from the .pc file's own place, so an installation
# can be moved (cmake --install --prefix chooses it late).  The library is
# C++ inside: a C host links the C++ runtime through Libs.private.
file(WRITE ${PROJECT_BINARY_DIR}/diskimage.pc
"prefix=\${pcfiledir}/../..
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: diskimage
Description: Compact hard-disk images served sector by sector
Version: ${PROJECT_VERSION}
Requires.private: zlib libdeflate
Cflags: -I\${includedir}
Libs: -L\${libdir} -ldiskimage
Libs.private: -lmd5 -lstdc++ -lm -pthread
")
install(FILES ${PROJECT_BINARY_DIR}/diskimage.pc DESTINATION lib/pkgconfig)

foreach(tool dskpak dsktool)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
