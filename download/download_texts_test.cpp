#include "download/download_texts.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace quillon {
namespace {

TEST(ProgressTextTest, LineOfHalfADownloadAfterTenSeconds) {
  TProgressText p = ProgressText(2048000, 512000, 10, 512000);
  EXPECT_EQ(p.text, "500.0K  of 2.0MB  (50.00k/sec.) 00:30 remaining");
  EXPECT_EQ(p.position, 25);
}

TEST(ProgressTextTest, UnitSwitchesWhenKilobytesReachAThousand) {
  EXPECT_EQ(FormatTransferSize(1023999), "1,000.0K ");
  EXPECT_EQ(FormatTransferSize(1024000), "1.0MB ");
  EXPECT_EQ(FormatTransferSize(0), "0.0K ");
  EXPECT_EQ(FormatTransferSize(5.5 * 1024 * 1024 * 1024), "5,632.0MB ");
}

TEST(ProgressTextTest, RatesInBytesKilobytesAndMegabytes) {
  EXPECT_EQ(FormatRate(1024), "1024 bytes/sec.");
  EXPECT_EQ(FormatRate(12.5), "12 bytes/sec.");  // halves to even
  EXPECT_EQ(FormatRate(1025), "1.00k/sec.");
  EXPECT_EQ(FormatRate(123456), "121.00k/sec.");
  EXPECT_EQ(FormatRate(999.4 * 1024), "999.00k/sec.");
  // 999.6 k rounds to 1000 k: no room in three digits, so megabytes.
  EXPECT_EQ(FormatRate(999.6 * 1024), "0.98MB/sec.");
  EXPECT_EQ(FormatRate(12.3456 * 1024 * 1024), "12.30MB/sec.");
  EXPECT_EQ(FormatRate(2500.0 * 1024 * 1024), "2500.00MB/sec.");
}

TEST(ProgressTextTest, NoTimeNoRateAndShortRemainingHidden) {
  EXPECT_EQ(ProgressText(2048000, 1024, 0, 1024).text, "1.0K  of 2.0MB  ");
  // 1 second left: no remaining text, the line ends with the space.
  EXPECT_EQ(ProgressText(3072, 2048, 2, 2048).text, "2.0K  of 3.0K  (1024 bytes/sec.) ");
  EXPECT_EQ(ProgressText(3072, 0, 5, 0).text, "0.0K  of 3.0K  ");
}

TEST(ProgressTextTest, UnknownSizeShowsReceivedOnlyAndNoPercentage) {
  TProgressText p = ProgressText(-1, 512000, 10, 512000);
  EXPECT_EQ(p.text, "500.0K  of unknown size  (50.00k/sec.) ");
  EXPECT_EQ(p.position, -1);
}

TEST(ProgressTextTest, ContinuedDownloadRateCountsOnlyThisSession) {
  // 1.5 MB were on disk; 512000 bytes came in 10 seconds.
  TProgressText p = ProgressText(2048000 + 1536000, 1536000 + 512000, 10, 512000);
  EXPECT_EQ(p.text, "2.0MB  of 3.4MB  (50.00k/sec.) 00:30 remaining");
  EXPECT_EQ(p.position, 57);
}

// Sizes and rates take the separators of the user's locale; times stay as
// they are. A locale whose decimal point is "," once made the size text throw.
TEST(ProgressTextTest, NumbersTakeTheLocalesSeparators) {
  struct Case {
    const char* locale;
    const char* line;
    const char* sizes;
    const char* rates;
  } cases[] = {
      {"C", "500.0K  of 2.0MB  (50.00k/sec.) 00:30 remaining", "1,000.0K 5,632.0MB ", "512 bytes/sec.12.30MB/sec."},
      {"de_DE.UTF-8", "500,0K  of 2,0MB  (50,00k/sec.) 00:30 remaining", "1.000,0K 5.632,0MB ",
       "512 bytes/sec.12,30MB/sec."},
  };
  static_assert(std::size(cases) == std::size(testing::kTestLocales));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    testing::ScopedLocale locale(c.locale);
    ASSERT_TRUE(locale.ok());
    EXPECT_EQ(ProgressText(2048000, 512000, 10, 512000).text, c.line);
    EXPECT_EQ(FormatTransferSize(1023999) + FormatTransferSize(5.5 * 1024 * 1024 * 1024), c.sizes);
    EXPECT_EQ(FormatRate(512) + FormatRate(12.3456 * 1024 * 1024), c.rates);
  }
}

TEST(FormatFixedTest, GroupsAndSeparatorsAsTheFormatSays) {
  const TNumberFormat english;
  const TNumberFormat indian{.decimal_point = ",", .thousands_sep = "\xA0", .grouping = "\3\2"};
  const TNumberFormat ungrouped{.decimal_point = ",", .thousands_sep = "", .grouping = ""};
  const TNumberFormat once{.decimal_point = ".", .thousands_sep = "'", .grouping = std::string("\3\x7F")};
  struct Case {
    double value;
    int decimals;
    const TNumberFormat& format;
    const char* text;
  } cases[] = {
      {1234567.85, 1, english, "1,234,567.9"},
      {999.96, 1, english, "1,000.0"},
      {-1234.5, 0, english, "-1,234"},  // halves to even
      {-0.01, 1, english, "0.0"},
      {1234567.8, 1, indian, "12\xA0" "34\xA0" "567,8"},
      {1234567.8, 2, ungrouped, "1234567,80"},
      {1234567.0, 0, once, "1234'567"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.value, c.decimals, true, c.format), c.text) << c.value;
  EXPECT_EQ(FormatFixed(1234.5, 1, false, english), "1234.5");
}

TEST(FormatDurationTest, MinutesSecondsAndHours) {
  EXPECT_EQ(FormatDuration(30), "00:30");
  EXPECT_EQ(FormatDuration(3725), "01:02:05");
  EXPECT_EQ(FormatDuration(100 * 3600), "100:00:00");
  EXPECT_EQ(FormatDuration(3599), "59:59");
  EXPECT_EQ(FormatDuration(-5), "00:00");
}

TEST(LocalFileSizeTest, SizeOrMinusOne) {
  testing::TempDir dir;
  EXPECT_EQ(LocalFileSize(dir.File("none")), -1);
  EXPECT_EQ(LocalFileSize(""), -1);
  testing::WriteFile(dir.File("a"), std::string(1234, 'x'));
  EXPECT_EQ(LocalFileSize(dir.File("a")), 1234);
}

TEST(SplitFtpUrlTest, PartsOfTheUrl) {
  struct Case {
    const char* url;
    TFtpUrlParts want;  // host, port, user, password, dir, file
  };
  const Case cases[] = {
      {"ftp://host/pub/tools/setup.zip", {"host", "ftp", "", "", "pub/tools/", "setup.zip"}},
      {"FTP://host/setup.zip", {"host", "ftp", "", "", "", "setup.zip"}},
      {"ftp://host/pub\\win\\a.exe", {"host", "ftp", "", "", "pub/win/", "a.exe"}},
      {"ftp://host", {"host", "ftp", "", "", "", ""}},
      {"ftp://host:2121/pub/a.zip", {"host", "2121", "", "", "pub/", "a.zip"}},
      // An IPv6 address, with and without a port.
      {"ftp://[::1]/f", {"[::1]", "ftp", "", "", "", "f"}},
      {"ftp://[::1]:2121/f", {"[::1]", "2121", "", "", "", "f"}},
      {"ftp://user:word@host/a.zip", {"host", "ftp", "user", "word", "", "a.zip"}},
      {"ftp://ann:p@ss@127.0.0.1:21/x/y.bin", {"127.0.0.1", "21", "ann", "p@ss", "x/", "y.bin"}},
      {"ftp://bob@host/y.bin", {"host", "ftp", "bob", "", "", "y.bin"}},
      // The names go to the server decoded, an encoded "/" within its name.
      {"ftp://host/my%20dir/a%2Fb%20c.zip", {"host", "ftp", "", "", "my dir/", "a/b c.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const TFtpUrlParts p = SplitFtpUrl(c.url);
    EXPECT_EQ(p.host, c.want.host);
    EXPECT_EQ(p.port, c.want.port);
    EXPECT_EQ(p.user, c.want.user);
    EXPECT_EQ(p.password, c.want.password);
    EXPECT_EQ(p.dir, c.want.dir);
    EXPECT_EQ(p.file, c.want.file);
  }
}

TEST(FitFileNameTest, ShortensStepByStep) {
  const std::string path = "/home/me/Downloads/setup.exe";
  TTextWidth chars = [](const std::string& s) { return static_cast<int>(s.size()); };
  EXPECT_EQ(FitFileName(path, 100, chars), path);
  EXPECT_EQ(FitFileName(path, 27, chars), "/.../me/Downloads/setup.exe");
  EXPECT_EQ(FitFileName(path, 24, chars), "/.../Downloads/setup.exe");
  EXPECT_EQ(FitFileName(path, 18, chars), "/.../setup.exe");
  EXPECT_EQ(FitFileName(path, 13, chars), ".../setup.exe");
  EXPECT_EQ(FitFileName(path, 12, chars), "setup.exe");
  EXPECT_EQ(FitFileName(path, 1, chars), "setup.exe");  // shown even when too wide
  EXPECT_EQ(FitFileName("rel/dir/a.b", 8, chars), ".../a.b");
}

TEST(FitFileNameTest, CutFirstFolderKeepsDotFolders) {
  std::string s = "/home/.config/";
  CutFirstFolder(s);
  EXPECT_EQ(s, "/.../.config/");
  CutFirstFolder(s);
  EXPECT_EQ(s, "/.../");
  s = ".hidden/x/";
  CutFirstFolder(s);
  EXPECT_EQ(s, ".../x/");
  s = "/";
  CutFirstFolder(s);
  EXPECT_EQ(s, "");
  s = ".../";
  CutFirstFolder(s);
  EXPECT_EQ(s, "");
}

// Retry-After in seconds or as an HTTP date in any of its three forms,
// measured from the "now" given; at most the limit; a date in the past, or a
// value that is neither, asks for nothing (-1).
TEST(RetryAfterTest, SecondsAndDates) {
  const int64_t now = 784111777 - 10;  // 10 s before Sun, 06 Nov 1994 08:49:37 GMT
  const int64_t limit = 300 * 1000;
  struct Case {
    const char* value;
    int64_t ms;
  } cases[] = {
      {"120", 120000},
      {" 7 ", 7000},
      {"100000", limit},
      {"-1", -1},
      {"1.5", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10000},      // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10000},     // RFC 850
      {"Sun Nov  6 08:49:37 1994", 10000},           // asctime
      {"Sun, 06 Nov 1994 08:49:27 GMT", 0},          // now
      {"Sun, 06 Nov 1994 08:49:26 GMT", -1},         // the past: the normal wait
      {"Mon, 07 Nov 1994 08:49:37 GMT", limit},      // a day on: capped
      {"Tue, 29 Feb 2000 00:00:00 GMT", limit},      // a leap day
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},         // only GMT
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},         // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterMs(c.value, limit, now), c.ms) << c.value;
  // A two-digit year more than 50 years ahead is of the century before.
  EXPECT_EQ(RetryAfterMs("Tuesday, 29-Feb-00 00:00:00 GMT", limit, 951782400 - 1), 1000);
  EXPECT_EQ(RetryAfterMs("Sunday, 06-Nov-94 08:49:37 GMT", limit, 1772323199), -1);  // 1994, not 2094
}

}  // namespace
}  // namespace quillon
