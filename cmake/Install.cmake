# What `cmake --install` puts in place for apps: the public headers, the shared
# library, a CMake package (find_package(VeltranaSDK) gives the imported target
# VeltranaSDK::VeltranaSDK) and a pkg-config file (veltrana-sdk). Both package
# files are relocatable: they find the library and headers relative to where
# they are installed, so `cmake --install build --prefix <dir>` works anywhere.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELTRANA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeltranaSDK)
set(VELTRANA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed library is the one an app ships: stripped of its debug
# information (the build tree keeps it, for debugging). `cmake --install
# --strip` strips in any case.
option(VELTRANA_INSTALL_DEBUG_INFO "Install the shared library with its debug information" OFF)
if(NOT VELTRANA_INSTALL_DEBUG_INFO)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

install(TARGETS VeltranaSDK EXPORT VeltranaSDKTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The licence (share/doc/VeltranaSDK/LICENSE) travels with the library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/VeltranaSDK)

install(EXPORT VeltranaSDKTargets NAMESPACE VeltranaSDK:: DESTINATION ${VELTRANA_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeltranaSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VeltranaSDKConfig.cmake
  INSTALL_DESTINATION ${VELTRANA_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VeltranaSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/VeltranaSDKConfig.cmake
              ${PROJECT_BINARY_DIR}/package/VeltranaSDKConfigVersion.cmake
  DESTINATION ${VELTRANA_CMAKE_PACKAGE_DIR})

# The pkg-config file names its prefix from its own folder (${pcfiledir}).
file(RELATIVE_PATH VELTRANA_PC_TO_PREFIX /prefix/${VELTRANA_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" VELTRANA_PC_TO_PREFIX "${VELTRANA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/veltrana-sdk.pc.in ${PROJECT_BINARY_DIR}/package/veltrana-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/veltrana-sdk.pc DESTINATION ${VELTRANA_PKGCONFIG_DIR})
