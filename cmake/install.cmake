# Installation, in the GNUInstallDirs layout (on Debian with the multiarch
# library directory, e.g. lib/x86_64-linux-gnu):
#   include/diskimage/diskimage.h        the public header
#   LIBDIR/libdiskimage.so.1.1.0         the library, its soname link
#   LIBDIR/libdiskimage.so               .so.1 and the development link .so
#                                        (LIBDIR/libdiskimage.a when static)
#   include/diskimage/posix/diskimage_posix.h
#   LIBDIR/libdiskimage_posix.a          the ready POSIX file table with the
#                                        image locks (a static archive, PIC)
#   LIBDIR/cmake/diskimage/              find_package(diskimage) gives the
#                                        imported targets diskimage::diskimage
#                                        and diskimage::diskimage_posix
#   LIBDIR/pkgconfig/diskimage.pc, diskimage-posix.pc
#   bin/dskpak, bin/dsktool              the tools
#   share/man/man1, man3                 the manual pages (man/CMakeLists.txt)
#   share/bash-completion/completions/   completion of dsktool and dskpak
# The MD5 digest is inside the library; besides it only the POSIX file
# table is installed as a library of its own.
include(CMakePackageConfigHelpers)

set(DISKIMAGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/diskimage)
get_target_property(diskimage_type diskimage TYPE)

install(FILES ${PROJECT_SOURCE_DIR}/diskimage/diskimage.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/diskimage COMPONENT dev)

install(TARGETS diskimage EXPORT diskimageTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/diskimage/posix/diskimage_posix.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/diskimage/posix COMPONENT dev)
install(TARGETS diskimage_posix EXPORT diskimageTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT diskimageTargets NAMESPACE diskimage:: DESTINATION ${DISKIMAGE_INSTALL_CMAKEDIR}
        COMPONENT dev)

# A host of the static archive links zlib, libdeflate and threads itself;
# the shared object has them as its own dependencies.
if(diskimage_type STREQUAL "STATIC_LIBRARY")
  set(DISKIMAGE_CONFIG_DEPENDENCIES [=[
include(CMakeFindDependencyMacro)
find_dependency(ZLIB)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
find_dependency(Libdeflate)
find_dependency(Threads)]=])
  set(DISKIMAGE_CONFIG_FILES ${PROJECT_SOURCE_DIR}/cmake/FindLibdeflate.cmake)
else()
  set(DISKIMAGE_CONFIG_DEPENDENCIES "")
  set(DISKIMAGE_CONFIG_FILES "")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/diskimageConfig.cmake.in [=[
@PACKAGE_INIT@
@DISKIMAGE_CONFIG_DEPENDENCIES@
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
              ${DISKIMAGE_CONFIG_FILES}
        DESTINATION ${DISKIMAGE_INSTALL_CMAKEDIR} COMPONENT dev)

# The .pc file names the prefix the installation really goes to, which
# `cmake --install --prefix` may choose late: it is written at install time
# from a template.  The shared library needs nothing more on a host's link
# line; the static archive needs zlib, libdeflate, threads and, being C++
# inside, the C++ runtime: private to a shared build (pkg-config --static),
# part of Libs in a static one.
set(pc_static_libs "-lstdc++ -lm -pthread")
if(diskimage_type STREQUAL "STATIC_LIBRARY")
  set(pc_requires "Requires: zlib libdeflate")
  set(pc_libs "-L\${libdir} -ldiskimage ${pc_static_libs}")
  set(pc_libs_private "")
else()
  set(pc_requires "Requires.private: zlib libdeflate")
  set(pc_libs "-L\${libdir} -ldiskimage")
  set(pc_libs_private "Libs.private: ${pc_static_libs}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/diskimage.pc.in
"prefix=@DISKIMAGE_PC_PREFIX@
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: diskimage
Description: Compact hard-disk images served sector by sector
Version: ${PROJECT_VERSION}
${pc_requires}
Cflags: -I\${includedir}
Libs: ${pc_libs}
${pc_libs_private}
")
# The POSIX table's archive is plain C to its host (it needs no C++
# runtime of its own) and sits in front of the library.
file(WRITE ${PROJECT_BINARY_DIR}/diskimage-posix.pc.in
"prefix=@DISKIMAGE_PC_PREFIX@
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: diskimage-posix
Description: Ready POSIX file operations with image locks for diskimage
Version: ${PROJECT_VERSION}
Requires: diskimage
Cflags: -I\${includedir}
Libs: -L\${libdir} -ldiskimage_posix
")
install(CODE "
  set(DISKIMAGE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/diskimage.pc.in\" \"${PROJECT_BINARY_DIR}/diskimage.pc\" @ONLY)
  configure_file(\"${PROJECT_BINARY_DIR}/diskimage-posix.pc.in\" \"${PROJECT_BINARY_DIR}/diskimage-posix.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/diskimage.pc ${PROJECT_BINARY_DIR}/diskimage-posix.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

foreach(tool dskpak dsktool)
  if(TARGET ${tool})
    diskimage_install_rpath(${tool} ${CMAKE_INSTALL_BINDIR})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# bash-completion loads a command's completion from a file named after it.
if(DISKIMAGE_BUILD_TOOLS)
  foreach(tool dsktool dskpak)
    install(FILES ${PROJECT_SOURCE_DIR}/completion/dsktool.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool}
            COMPONENT tools)
  endforeach()
endif()
