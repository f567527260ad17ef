#include "download/ftp_url.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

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

}  // namespace
}  // namespace quillon
