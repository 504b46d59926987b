#include "veltrana/Version.h"

extern "C" {
__attribute__((visibility("default"))) const unsigned char VeltranaSDKVersionString[] =
    "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1\n";
__attribute__((visibility("default"))) const double VeltranaSDKVersionNumber = 1.0;
}
