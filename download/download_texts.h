// The texts and small computations of a download that need no client and no
// widget: the progress line, durations, the local file's size, the parts of
// an FTP URL, the file name a URL names and the shortening of a path to a
// pixel width.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quillon {

// The separators of the numbers a user reads, as bytes of the program's 8-bit
// text (windows-1252).
struct TNumberFormat {
  std::string decimal_point = ".";
  std::string thousands_sep = ",";
  // Sizes of the digit groups from the right, as localeconv() gives them: the
  // last size repeats, CHAR_MAX or 0 ends grouping, empty: no groups.
  std::string grouping = "\3";
};

// The separators of the user's locale, LC_NUMERIC as setlocale() set it (a
// program that never calls setlocale() gets the C locale). The C and POSIX
// locales state no thousands separator; they keep the English form of the
// TNumberFormat defaults ("1,234.5"). A separator that windows-1252 lacks
// becomes the no-break space (the narrow and thin spaces) or the English
// character. Reads the locale on every call; user-interface thread only.
TNumberFormat UserNumberFormat();

// Fixed-point text of `value` with `decimals` decimals (rounded to the
// nearest, halves to even), the separators of `format` and digit groups when
// `grouped`: FormatFixed(1234.56, 1, true, {}) is "1,234.6".
std::string FormatFixed(double value, int decimals, bool grouped, const TNumberFormat& format);

// "mm:ss", or "hh:mm:ss" from one hour on (the hours take as many digits as
// they need): 30 -> "00:30", 3725 -> "01:02:05", 360000 -> "100:00:00".
std::string FormatDuration(int64_t seconds);

// A byte count as the progress line shows it: kilobytes with one decimal and
// thousands separators followed by "K ", or, from 1000 K on, megabytes
// followed by "MB " (1023999 -> "1,000.0K ", 1024000 -> "1.0MB "), with the
// separators of `format`.
std::string FormatTransferSize(double bytes, const TNumberFormat& format = UserNumberFormat());

// The rate part of the progress line, without the parentheses: below 1025
// bytes a second "<n> bytes/sec.", then kilobytes a second rounded to three
// significant digits with two decimals "50.00k/sec.", and from 1000 k/sec. on
// megabytes a second in the same form "1.23MB/sec."; the decimal point is
// that of `format`, digits are not grouped.
std::string FormatRate(double bytes_per_second, const TNumberFormat& format = UserNumberFormat());

struct TProgressText {
  std::string text;
  int position = -1;  // percentage for the progress cylinder; -1: leave it
};

// The progress line of a transfer: received + " of " + total + rate +
// remaining, e.g. "500.0K  of 2.0MB  (50.00k/sec.) 00:30 remaining".
// `total` is negative when the size is unknown: the total then reads
// "unknown size ", there is no remaining time and no percentage.
// `elapsed_seconds` is whole seconds since the data began; `session_bytes` the
// bytes received in that time (less than `received` when a download continues
// a partial file), which is what the rate is taken from. With no elapsed time
// or nothing received there is no rate and no remaining time, and the line
// ends with a single space. A remaining time of one second or less is not
// shown. Rounding is to the nearest, halves to even. Numbers take the
// separators of `format`; times do not change with it.
TProgressText ProgressText(double total, double received, int64_t elapsed_seconds, double session_bytes,
                           const TNumberFormat& format = UserNumberFormat());

// The size of the file at `path`, or -1 when there is no such file (a folder
// counts as found, with its directory-entry size).
int64_t LocalFileSize(const std::string& path);

// The parts of an "ftp://[user[:password]@]host[:port]/dir/.../file" URL.
// Without a port the port is "ftp" (21); without a user name the login is
// anonymous (user and password empty here). The file name is the text after
// the path's last "/", "\" or ":"; the directory is the path up to and
// including that separator (backslashes turned into "/"), so it ends with "/"
// or ":", or is empty. User name, password, directory and file name are
// percent-decoded ("%40" is "@", "%20" a space), the path after it was
// split. Nothing here refuses control bytes: a URL that UrlRefusal
// (net/http/url.h) refuses must not reach this. A host name in any script is given in its
// ASCII (IDNA) form, or as written when it has none (see
// net/socket/host_name.h).
struct TFtpUrlParts {
  std::string host;
  std::string port = "ftp";
  std::string user;
  std::string password;
  std::string dir;
  std::string file;
};
TFtpUrlParts SplitFtpUrl(const std::string& url);

// "%41" -> "A"; a "%" without two hexadecimal digits stays as it is.
std::string PercentDecode(const std::string& s);

// The status of a download waiting to try again: "Retrying in <seconds> s
// (attempt <attempt> of <attempts>): " + the failure's reason (its text
// without a leading "Download failed: ").
std::string RetryText(int64_t seconds, int attempt, int attempts, const std::string& failure);

// A URL as it may be shown, printed or kept on disk: the password of its
// userinfo becomes "***" ("http://bob:***@host/f"); a user name alone and
// everything else stay as written. The userinfo is what precedes the last
// "@" before the first "/", "?" or "#" after the scheme's "://" (or from the
// start of a URL written without a scheme, as a proxy may be).
std::string RedactedUrl(const std::string& url);

// The status of a download going on with a mirror: "Trying mirror <k> of
// <m>: <url>", the URL redacted.
std::string MirrorText(size_t k, size_t m, const std::string& url);

// The status shown before "Trying mirror": why the source before it was
// abandoned, "Giving up on <url>: " + the failure's reason (its text without
// a leading "Download failed: "), the URL redacted.
std::string AbandonedText(const std::string& url, const std::string& failure);

// The wait an HTTP Retry-After value asks for in milliseconds, at most
// `limit_ms`: delay seconds, or an HTTP date (IMF-fixdate "Sun, 06 Nov 1994
// 08:49:37 GMT", the obsolete RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and
// asctime "Sun Nov  6 08:49:37 1994" forms) less `now_s`, the seconds since
// 1970-01-01 00:00:00 UTC. -1 (no wish: the normal wait) for a date in the
// past and for a value that is neither.
int64_t RetryAfterMs(const std::string& value, int64_t limit_ms, int64_t now_s);

// Shortening of a path to a width in pixels, measured by `text_width`.
using TTextWidth = std::function<int(const std::string&)>;

// Removes the first folder of a folder path ending in "/" and marks the cut
// with ".../": "/home/me/" -> "/.../me/", "/.../me/" -> "/.../", "a/b/" ->
// ".../b/", ".../" -> "", "/" -> "".
void CutFirstFolder(std::string& folder);

// Cuts folders from the front of `path`'s folder part until the text fits
// `max_width`: /home/me/dl/a.zip, /.../me/dl/a.zip, /.../dl/a.zip,
// /.../a.zip, .../a.zip, a.zip. The bare file name is returned even when it is
// still too wide.
std::string FitFileName(const std::string& path, int max_width, const TTextWidth& text_width);

}  // namespace quillon
