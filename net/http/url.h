// Helpers of the HTTP client for URLs, file names and header values.
#pragma once

#include <string>

#include "base/date_time.h"

namespace quillon {

// A character of a scheme name: a-z, 0-9, "+", "-", ".".
bool IsSchemeChar(char c);

// Splits URL into its parts. Path is read first as the base of relative
// forms ("./x", "../x"); every output is then assigned (empty when absent).
//   scheme://user:password@host:port/path?query
// A text before "://" with characters other than a-z, 0-9, "+", "-", "." is
// not a scheme: the scheme is then "http" and the URL is read without one.
// A URL that begins with "/" (but not "//") is a path alone. An IPv6 host is
// written in brackets ("http://[::1]:8081/f"); Host is then the address
// without them. A host name in any script is given in its ASCII (IDNA) form,
// or as written when it has none (UrlHostName of net/socket/host_name.h).
void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path);

// Host as it is written in a URL or a Host field: an IPv6 address in
// brackets, anything else as it stands.
std::string UrlHost(const std::string& Host);

// U up to and including the last "/" or ":" before the first "?"; empty
// when there is none.
std::string BaseUrl(const std::string& U);

// Name up to and including its last "." followed by Ext, or Name + "." + Ext
// when it has no ".".
std::string ReplaceExt(const std::string& Name, const std::string& Ext);

// The extension of a file name from its last "." on ("" without one).
std::string ExtractFileExt(const std::string& Name);

// "Sun, 06 Nov 1994 08:49:37" for D, without a time-zone conversion.
std::string RFC1123Date(TDateTime D);

// Standard base64 with "=" padding and no line breaks.
std::string EncodeBase64(const std::string& Value);

}  // namespace quillon
