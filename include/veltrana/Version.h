#pragma once

/// The kit's version: its what(1) string "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1"
/// followed by a line feed (and the terminating zero byte), and its number 1.0.
extern "C" {
extern const unsigned char VeltranaSDKVersionString[];
extern const double VeltranaSDKVersionNumber;
}
