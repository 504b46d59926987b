#pragma once

/// The kit's version at compile time, the version of its package. These
/// three numbers are the one place the version is kept: the build reads them
/// from this header for the CMake package, the pkg-config file and the shared
/// library's version.
#define VELTRANA_VERSION_MAJOR 1
#define VELTRANA_VERSION_MINOR 0
#define VELTRANA_VERSION_PATCH 0

// clang-format off
#define VELTRANA_VERSION_TEXT_(value) #value
#define VELTRANA_VERSION_TEXT(value) VELTRANA_VERSION_TEXT_(value)
/// The version as text, "MAJOR.MINOR.PATCH" ("1.0.0").
#define VELTRANA_VERSION_STRING                                                        \
  VELTRANA_VERSION_TEXT(VELTRANA_VERSION_MAJOR) "." VELTRANA_VERSION_TEXT(VELTRANA_VERSION_MINOR) "." \
  VELTRANA_VERSION_TEXT(VELTRANA_VERSION_PATCH)
// clang-format on

/// The framework's version symbols, as the kit has always exported them: its
/// what(1) string "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1" followed by
/// a line feed (and the terminating zero byte), and its framework version
/// number 1.0. They name the framework's project version, not the package's;
/// the package version is VELTRANA_VERSION_STRING.
extern "C" {
__attribute__((visibility("default"))) extern const unsigned char VeltranaSDKVersionString[];
__attribute__((visibility("default"))) extern const double VeltranaSDKVersionNumber;
}
