/*
 * Checks how URLComponents turns a scheme, host, path and query items into URL text, how URL::make
 * parses text, how HTTPHeaderFields matches names, and how libcurl result codes become URLError
 * codes. The components helper builds the parts each case needs. Most tests are tables of input
 * and expected output run in a loop, and the text streamed into each assertion names the failing
 * case.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "veltrana/platform/http/URL.h"
#include "veltrana/platform/http/URLError.h"
#include "veltrana/platform/http/URLRequest.h"
#include "platform/http/CurlErrors.h"

namespace veltrana::platform {
namespace {

// Leaves queryItems unset, so the URLs it builds carry no '?' unless a test assigns items.
URLComponents components(std::optional<std::string> scheme, std::optional<std::string> host,
                         std::string path) {
  URLComponents c;
  c.scheme = std::move(scheme);
  c.host = std::move(host);
  c.path = std::move(path);
  return c;
}

// Host and path are encoded separately. A space becomes %20 in both. The path also encodes ';',
// '?' and '#' so they cannot start parameters, a query or a fragment, and it writes non-ASCII
// bytes as one %XX per byte, while ':', '@' and the sub-delimiters stay. A missing or empty scheme
// gives text beginning with '//', and no host gives 'scheme:' with no '//'.
TEST(URLComponents, WritesEachPartWithItsOwnEncoding) {
  struct Case {
    URLComponents parts;
    std::string url;
  } cases[] = {
      {components("https", "example.com", "/a/b"), "https://example.com/a/b"},
      {components("https", "example.com", ""), "https://example.com"},
      {components("http", "127.0.0.1:8080", "/x"), "http://127.0.0.1:8080/x"},
      {components("https", "exa mple.com", "/"), "https://exa%20mple.com/"},
      {components("https", "h", "/a b/\xC3\xBC;x?y#z"), "https://h/a%20b/%C3%BC%3Bx%3Fy%23z"},
      {components("https", "h", "/keep:@!$&'()*+,=-._~"), "https://h/keep:@!$&'()*+,=-._~"},
      {components(std::nullopt, "h", "/p"), "//h/p"},
      {components("", "h", "/p"), "//h/p"},
      {components("mailto", std::nullopt, "a@b.c"), "mailto:a@b.c"},
  };
  for (const auto& c : cases) {
    auto url = c.parts.url();
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->absoluteString(), c.url);
  }
}

// url() gives no result for parts whose text would read back differently: a relative path after a
// host would join the host, a path starting '//' with no host would read as a host, and a scheme
// must start with a letter and hold no space.
TEST(URLComponents, GivesNoURLForPartsThatCannotFormOne) {
  struct Case {
    const char* what;
    URLComponents parts;
  } cases[] = {
      {"relative path with a host", components("https", "example.com", "users")},
      {"path starting // without a host", components("https", std::nullopt, "//users")},
      {"scheme starting with a digit", components("1http", "h", "/")},
      {"scheme with a space", components("ht tp", "h", "/")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.parts.url()) << c.what;
}

// The timestamp case shows the rule at work: only '+' becomes %2B, while ':' and '-' stay. A name
// with no value is written alone, and an empty value keeps its '='.
TEST(URLComponents, EncodesQueryItemNamesAndValues) {
  // "&", "=" and "+" are encoded inside names and values so that every item
  // reads back as given, also by servers that decode "+" as a space; the
  // other delimiters allowed in a query stay as they are.
  struct Case {
    URLQueryItem item;
    std::string query;
  } cases[] = {
      {{"q", "plain"}, "q=plain"},
      {{"q", "a b"}, "q=a%20b"},
      {{"q", "1+1"}, "q=1%2B1"},
      {{"q", "a&b=c"}, "q=a%26b%3Dc"},
      {{"a=b", "v"}, "a%3Db=v"},
      {{"k", "/?:@!$'()*,;-._~"}, "k=/?:@!$'()*,;-._~"},
      {{"k", "#%[]\"<>\\^`{|}"}, "k=%23%25%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {{"k", "\xC3\xA9"}, "k=%C3%A9"},
      {{"k", "2024-03-10T15:00:00+01:00"}, "k=2024-03-10T15:00:00%2B01:00"},
      {{"flag", std::nullopt}, "flag"},
      {{"k", ""}, "k="},
  };
  for (const auto& c : cases) {
    URLComponents parts = components("https", "h", "/p");
    parts.queryItems = std::vector<URLQueryItem>{c.item};
    EXPECT_EQ(parts.percentEncodedQuery(), c.query) << c.item.name;
    EXPECT_EQ(parts.url()->absoluteString(), "https://h/p?" + c.query);
  }
}

// An unset queryItems writes no '?', an empty list writes a bare '?', and items are joined by '&'
// in list order.
TEST(URLComponents, EmptyQueryItemListDiffersFromNone) {
  URLComponents parts = components("https", "h", "/p");
  EXPECT_EQ(parts.url()->absoluteString(), "https://h/p");
  parts.queryItems = std::vector<URLQueryItem>{};
  EXPECT_EQ(parts.url()->absoluteString(), "https://h/p?");
  parts.queryItems = std::vector<URLQueryItem>{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(parts.url()->absoluteString(), "https://h/p?a=1&b=2");
}

// make needs a scheme and lowercases it. Empty text, a scheme-relative '//h/p', a scheme with
// nothing after it, an unencoded space or newline, and a scheme starting with a digit each give no
// URL.
TEST(URL, MakeAcceptsOnlyAbsoluteURLText) {
  EXPECT_TRUE(URL::make("http://127.0.0.1:1/x?y=z"));
  EXPECT_EQ(URL::make("HTTPS://h/")->scheme(), "https");
  EXPECT_FALSE(URL::make(""));
  EXPECT_FALSE(URL::make("//h/p"));
  EXPECT_FALSE(URL::make("http:"));
  EXPECT_FALSE(URL::make("http://h/a b"));
  EXPECT_FALSE(URL::make("http://h/\n"));
  EXPECT_FALSE(URL::make("1x://h"));
}

// A set on a name already present in another letter case replaces that field in place and takes
// the new spelling, so the list keeps two fields with Content-Type first. add appends to an
// existing value with ', ', and setting nullopt removes the field whatever its case.
TEST(HTTPHeaderFields, NamesMatchInAnyLetterCase) {
  HTTPHeaderFields fields;
  fields.set("content-type", "text/plain");
  fields.set("Accept", "*/*");
  fields.set("Content-Type", "application/json");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.fields()[0], (HTTPHeaderFields::Field{"Content-Type", "application/json"}));
  EXPECT_EQ(fields.value("CONTENT-TYPE"), "application/json");

  fields.add("accept", "text/html");
  EXPECT_EQ(fields.value("Accept"), "*/*, text/html");

  fields.set("ACCEPT", std::nullopt);
  EXPECT_FALSE(fields.value("accept"));
  EXPECT_EQ(fields.size(), 1u);
}

// A CURLE_COULDNT_CONNECT is told apart only by the errno passed beside it: a refusal maps to a
// host error, and an unreachable or down network maps to a no-connection error. A code with no
// mapping, such as CURLE_OUT_OF_MEMORY, becomes unknown, and every error still carries a non-empty
// description.
TEST(URLError, MapsLibcurlFailuresToPlatformCodes) {
  struct Case {
    CURLcode curl;
    long osErrno;
    int code;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, URLError::cannotConnectToHost},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, URLError::notConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ENETDOWN, URLError::notConnectedToInternet},
      {CURLE_COULDNT_RESOLVE_HOST, 0, URLError::cannotFindHost},
      {CURLE_OPERATION_TIMEDOUT, 0, URLError::timedOut},
      {CURLE_RECV_ERROR, 0, URLError::networkConnectionLost},
      {CURLE_GOT_NOTHING, 0, URLError::networkConnectionLost},
      {CURLE_PARTIAL_FILE, 0, URLError::networkConnectionLost},
      {CURLE_URL_MALFORMAT, 0, URLError::badURL},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, URLError::unsupportedURL},
      {CURLE_TOO_MANY_REDIRECTS, 0, URLError::httpTooManyRedirects},
      {CURLE_PEER_FAILED_VERIFICATION, 0, URLError::serverCertificateUntrusted},
      {CURLE_SSL_CONNECT_ERROR, 0, URLError::secureConnectionFailed},
      {CURLE_OUT_OF_MEMORY, 0, URLError::unknown},
  };
  for (const auto& c : cases) {
    URLError error = urlErrorForCurlCode(c.curl, c.osErrno);
    EXPECT_EQ(error.code, c.code) << curl_easy_strerror(c.curl);
    EXPECT_FALSE(error.localizedDescription.empty());
  }
}

}  // namespace
}  // namespace veltrana::platform
