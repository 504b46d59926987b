#pragma once

/// The kit's version, as text ("1.0") and as a number (1.0).
extern "C" {
extern const unsigned char VeltranaSDKVersionString[];
extern const double VeltranaSDKVersionNumber;
}
