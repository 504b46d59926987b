#pragma once

#include "veltrana/platform/http/URLError.h"

namespace veltrana::platform {

/// The URL error for a failed libcurl transfer (`curlCode` is a CURLcode other
/// than CURLE_OK; `osErrno` is CURLINFO_OS_ERRNO, 0 when unknown):
///
/// | libcurl                                          | code                          |
/// |--------------------------------------------------|-------------------------------|
/// | COULDNT_CONNECT, errno ENETUNREACH or ENETDOWN   | -1009 notConnectedToInternet  |
/// | COULDNT_CONNECT, any other errno                 | -1004 cannotConnectToHost     |
/// | COULDNT_RESOLVE_HOST, COULDNT_RESOLVE_PROXY      | -1003 cannotFindHost          |
/// | OPERATION_TIMEDOUT                               | -1001 timedOut                |
/// | SEND_ERROR, RECV_ERROR, GOT_NOTHING, PARTIAL_FILE| -1005 networkConnectionLost   |
/// | URL_MALFORMAT                                    | -1000 badURL                  |
/// | UNSUPPORTED_PROTOCOL                             | -1002 unsupportedURL          |
/// | TOO_MANY_REDIRECTS                               | -1007 httpTooManyRedirects    |
/// | WEIRD_SERVER_REPLY, HTTP2, HTTP2_STREAM          | -1011 badServerResponse       |
/// | BAD_CONTENT_ENCODING                             | -1015 cannotDecodeContentData |
/// | FILESIZE_EXCEEDED                                | -1103 dataLengthExceedsMaximum|
/// | SSL_CONNECT_ERROR, SSL_ENGINE_*, SSL_CERTPROBLEM,| -1200 secureConnectionFailed  |
/// | SSL_CIPHER, SSL_SHUTDOWN_FAILED, SSL_CRL_BADFILE,|                               |
/// | SSL_ISSUER_ERROR, SSL_CLIENTCERT                 |                               |
/// | PEER_FAILED_VERIFICATION, SSL_CACERT_BADFILE,    | -1202 serverCertificateUntrusted |
/// | SSL_PINNEDPUBKEYNOTMATCH, SSL_INVALIDCERTSTATUS  |                               |
/// | ABORTED_BY_CALLBACK                              | -999 cancelled                |
/// | anything else                                    | -1 unknown                    |
///
/// The session itself reports -1001 when a transfer makes no progress within
/// the request's time-out (see URLRequest::timeoutInterval), -1005 when a
/// reply ends inside its header section, -1007 when a redirect would pass the
/// session's limit, -1103 when a body exceeds its size limit, -999 when a task
/// is cancelled, -1002 for a scheme other than http and https (in the request
/// or in a redirect), and -1000 for a URL libcurl cannot parse or a method or
/// header field that cannot be sent as given.
URLError urlErrorForCurlCode(int curlCode, long osErrno);

}  // namespace veltrana::platform
