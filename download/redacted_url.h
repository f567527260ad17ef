// A URL without its password, as it may be shown, printed or kept on disk.
#pragma once

#include <string>

namespace quillon {

// A URL as it may be shown, printed or kept on disk: the password of its
// userinfo becomes "***" ("http://bob:***@host/f"); a user name alone and
// everything else stay as written. The userinfo is what precedes the last
// "@" before the first "/", "?" or "#" after the scheme's "://" (or from the
// start of a URL written without a scheme, as a proxy may be).
std::string RedactedUrl(const std::string& url);

}  // namespace quillon
