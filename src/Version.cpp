#include "veltrana/Version.h"

extern "C" {
__attribute__((visibility("default"))) const unsigned char VeltranaSDKVersionString[] = "1.0";
__attribute__((visibility("default"))) const double VeltranaSDKVersionNumber = 1.0;
}
