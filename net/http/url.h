// Helpers of the HTTP client for URLs, file names and header values.
#pragma once

#include <string>

#include "base/date_time.h"

namespace quillon {

// A character of a scheme name: a-z, 0-9, "+", "-", ".".
bool IsSchemeChar(char c);

// Splits URL into its parts. Path is read first as the base of relative
// forms ("./x", "../x"); every output is then assigned (empty when absent).
//   scheme://user:password@host:port/path?query#fragment
// The authority ends at the first "/", "?" or "#" after "://" (as curl and
// browsers read it: "http://a:1#@b/" names host a); the fragment is dropped
// from Path.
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

// The server a URL names, "host:port": the host in lower case, the port
// written out (the scheme's, 80, 443 or 21, when the URL names none). Two
// URLs of one server give the same text; credentials belong to one.
std::string UrlServer(const std::string& URL);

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

// The request target of Path as it goes on the request line: a "#" and what
// follows it are dropped, and every byte RFC 3986 does not allow as it
// stands in a path or query (a space, '"', "<", ">", "\\", "^", "`", "{", "|",
// "}", "[", "]", a "%" without two hexadecimal digits, control bytes, bytes
// from 0x80) is percent-encoded ("%20"); "%XX" escapes stay as written. An
// absolute URL (as a plain proxy is asked) keeps its scheme and authority
// and gets the path "/" when it has none; a Path not beginning with "/"
// gets one.
std::string RequestTarget(const std::string& Path);
// Whether RequestTarget percent-encodes a byte of URL's path or query as it
// is written (a space, a letter beyond ASCII ...): such a URL is sent
// encoded, but other programs may refuse it as it stands.
bool HasUnencodedTarget(const std::string& URL);

// remove_dot_segments of RFC 3986 section 5.2.4: "/a/b/../c/./d" is "/a/c/d";
// ".." above the root stays at the root.
std::string RemoveDotSegments(const std::string& Path);

// Reference (a redirection's "location") resolved against the absolute URL
// Base by RFC 3986 section 5.2: a scheme makes it absolute; "//host:port/p" a
// network-path reference with Base's scheme; "/p" an absolute path; "?q" Base's
// path with a new query; an empty reference Base itself; anything else merged
// with Base's path up to its last "/". Dot segments are removed, the scheme
// is written in lower case and any fragment is dropped.
std::string ResolveReference(const std::string& Base, const std::string& Reference);

// Why URL is refused before anything is sent, or "" when it is not: it holds
// a control byte (below 0x20, or 0x7F) as it stands, or CR, LF or NUL
// percent-encoded ("%0D", "%0A", "%00", in either case), which would end a
// command line of FTP early ("the URL holds a control character (a line
// break, NUL or another)."); or an http, https or ftp URL names no host
// ("the URL names no host.").
std::string UrlRefusal(const std::string& URL);

// Standard base64 with "=" padding and no line breaks.
std::string EncodeBase64(const std::string& Value);

}  // namespace quillon
