#pragma once

#include <string>

#include "veltrana/Export.h"

namespace veltrana::platform {

/// A transport failure of a data task, with the platform's URL error codes.
struct VELTRANA_EXPORT URLError {
  enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    cannotDecodeContentData = -1015,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  int code = unknown;
  std::string localizedDescription;

  static URLError make(Code code);
};

}  // namespace veltrana::platform
