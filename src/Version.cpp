/*
 * Exports the SDK's version string and number with unmangled C linkage.
 */
#include "veltrana/Version.h"

extern "C" {
const unsigned char VeltranaSDKVersionString[] =
    "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1\n";
const double VeltranaSDKVersionNumber = 1.0;
}
