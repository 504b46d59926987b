#pragma once

/// The kit's version: its what(1) string "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1"
/// followed by a line feed (and the terminating zero byte), and its number 1.0.
extern "C" {
__attribute__((visibility("default"))) extern const unsigned char VeltranaSDKVersionString[];
__attribute__((visibility("default"))) extern const double VeltranaSDKVersionNumber;
}
