/*
 * Gives each URLError code a fixed message and turns libcurl result codes into URLError codes.
 * urlErrorForCurlCode uses the operating-system errno only to tell an unreachable network from an
 * unreachable server, and sends every unlisted libcurl code to unknown.
 */
#include "veltrana/platform/http/URLError.h"

#include <curl/curl.h>

#include <cerrno>

#include "platform/http/CurlErrors.h"

namespace veltrana::platform {

URLError URLError::make(Code code) {
  // The unknown code keeps this default text.
  const char* text = "An unknown error occurred.";
  switch (code) {
    case unknown: break;
    case cancelled: text = "The request was cancelled."; break;
    case badURL: text = "The request cannot be sent as given (bad URL)."; break;
    case timedOut: text = "The request timed out."; break;
    case unsupportedURL: text = "The URL's scheme is not supported."; break;
    case cannotFindHost: text = "No server with the given host name could be found."; break;
    case cannotConnectToHost: text = "Could not connect to the server."; break;
    case networkConnectionLost: text = "The network connection was lost."; break;
    case httpTooManyRedirects: text = "Too many HTTP redirects."; break;
    case notConnectedToInternet: text = "The network is not reachable."; break;
    case badServerResponse: text = "The server sent a response that cannot be read."; break;
    case cannotDecodeContentData: text = "The response content cannot be decoded."; break;
    case dataLengthExceedsMaximum: text = "The response exceeds the maximum size."; break;
    case secureConnectionFailed: text = "A secure connection to the server cannot be made."; break;
    case serverCertificateUntrusted: text = "The server's certificate is not trusted."; break;
  }
  return URLError{code, text};
}

// osErrno is read only for CURLE_COULDNT_CONNECT. ENETUNREACH or ENETDOWN mean the network itself
// is unavailable and become notConnectedToInternet. Any other errno, including zero, becomes
// cannotConnectToHost.
URLError urlErrorForCurlCode(int curlCode, long osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
        return URLError::make(URLError::notConnectedToInternet);
      return URLError::make(URLError::cannotConnectToHost);
    case CURLE_COULDNT_RESOLVE_HOST:
    // A proxy name that cannot be resolved is reported the same way as an unresolvable server
    // host.
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::make(URLError::cannotFindHost);
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::make(URLError::timedOut);
    // Failures while sending or receiving, an empty reply and a short transfer are all treated as
    // a lost connection.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return URLError::make(URLError::networkConnectionLost);
    case CURLE_URL_MALFORMAT:
      return URLError::make(URLError::badURL);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::make(URLError::unsupportedURL);
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::make(URLError::httpTooManyRedirects);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::make(URLError::badServerResponse);
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::make(URLError::cannotDecodeContentData);
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::make(URLError::dataLengthExceedsMaximum);
    // Handshake failures and local TLS setup problems, such as a bad client certificate or engine,
    // give secureConnectionFailed.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
      return URLError::make(URLError::secureConnectionFailed);
    // Failures to verify the peer or its certificate status give serverCertificateUntrusted
    // instead.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return URLError::make(URLError::serverCertificateUntrusted);
    case CURLE_ABORTED_BY_CALLBACK:
      return URLError::make(URLError::cancelled);
    // Every code not listed above maps to unknown, CURLE_OK and CURLE_WRITE_ERROR among them.
    default:
      return URLError::make(URLError::unknown);
  }
}

}  // namespace veltrana::platform
