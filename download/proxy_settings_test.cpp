#include "download/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "net/ftp/ftp_client.h"
#include "net/http/http_cli.h"

namespace quillon {
namespace {

TEST(ProxySettings, ParsesProxyUrls) {
  struct Case {
    const char* text;
    TProxyUrl::TKind kind;
    const char *host, *port, *user, *password;
  } cases[] = {
      {"proxy.example:3128", TProxyUrl::kHttp, "proxy.example", "3128", "", ""},
      {"http://proxy.example", TProxyUrl::kHttp, "proxy.example", "1080", "", ""},
      {"HTTP://ann:s%40cret@proxy:8080/", TProxyUrl::kHttp, "proxy", "8080", "ann", "s@cret"},
      {"socks4://10.0.0.1:1081", TProxyUrl::kSocks4, "10.0.0.1", "1081", "", ""},
      {"socks4a://gate", TProxyUrl::kSocks4A, "gate", "1080", "", ""},
      {"socks5://bob:pw@gate:9050", TProxyUrl::kSocks5, "gate", "9050", "bob", "pw"},
      {"socks5h://gate", TProxyUrl::kSocks5, "gate", "1080", "", ""},
      {"http://[::1]:3128", TProxyUrl::kHttp, "::1", "3128", "", ""},
      {"  gate:3128 ", TProxyUrl::kHttp, "gate", "3128", "", ""},
      {"socks5h://bücher.example", TProxyUrl::kSocks5, "xn--bcher-kva.example", "1080", "", ""},
      {"http://b\xFC" "cher.example:3128", TProxyUrl::kNone, "", "", "", ""},
      // Unusable: unknown scheme, no host, a port that is no port.
      {"https://gate:443", TProxyUrl::kNone, "", "", "", ""},
      {"ftp://gate", TProxyUrl::kNone, "", "", "", ""},
      {"http://:3128", TProxyUrl::kNone, "", "", "", ""},
      {"gate:0", TProxyUrl::kNone, "", "", "", ""},
      {"gate:65536", TProxyUrl::kNone, "", "", "", ""},
      {"gate:80x", TProxyUrl::kNone, "", "", "", ""},
      {"http://[::1", TProxyUrl::kNone, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TProxyUrl p = ParseProxyUrl(c.text);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == TProxyUrl::kNone) continue;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
  }
}

TEST(ProxySettings, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "www.EXAMPLE.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"a.test, b.test ,c.test", "x.b.test", true},
      {"a.test,,", "b.test", false},
      {"*.test", "a.test", false},  // "*" counts only alone
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.9", true},
      {"192.168.1.0/24", "192.168.0.9", false},
      {"10.0.0.0/8", "ten.example", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "10.0.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"1.2.3.4", "4.3.2.1.in-addr", false},
      {"bücher.example", "www.xn--bcher-kva.example", true},
      {"BÜCHER.example", "xn--bcher-kva.example", true},
      {"", "example.com", false},
      {"example.com", "example.com.", true},
      {"example.com.", "www.example.com", true},
      {".example.com.", "EXAMPLE.COM.", true},
      {"example.com.", "example.comx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.matches);
  }
}

// Which proxy each scheme takes from which variables.
TEST(ProxySettings, VariablesPerScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;  // "host:port", "" for direct
    std::string refusal = "";
  } cases[] = {
      {{{"http_proxy", "h:1"}}, "http://o/f", "h:1"},
      {{{"HTTP_PROXY", "h:1"}}, "http://o/f", ""},  // upper case is not read
      {{{"http_proxy", "h:1"}}, "https://o/f", ""},
      {{{"https_proxy", "s:2"}, {"HTTPS_PROXY", "S:3"}}, "https://o/f", "s:2"},
      {{{"HTTPS_PROXY", "S:3"}}, "https://o/f", "S:3"},
      {{{"ALL_PROXY", "a:4"}}, "http://o/f", "a:4"},
      {{{"all_proxy", "a:4"}, {"ALL_PROXY", "A:5"}, {"https_proxy", "s:2"}}, "https://o/f", "s:2"},
      {{{"all_proxy", "a:4"}}, "ftp://o/f", ""},  // an HTTP proxy does not carry ftp
      {{{"all_proxy", "socks5://a:4"}}, "ftp://o/f", "a:4"},
      {{{"ftp_proxy", "socks5://f:6"}, {"all_proxy", "socks5://a:4"}}, "ftp://o/f", "f:6"},
      {{{"FTP_PROXY", "socks4a://F:7"}}, "ftp://o/f", "F:7"},
      {{{"ftp_proxy", "socks5://f:6"}}, "http://o/f", ""},
      // Going direct would bypass the proxy the user set for ftp.
      {{{"ftp_proxy", "f:6"}, {"all_proxy", "socks5://a:4"}}, "ftp://o/f", "",
       "ftp_proxy: an HTTP proxy cannot carry ftp:// downloads; name a SOCKS proxy (socks5h://HOST:PORT)"},
      {{{"http_proxy", "h:1"}, {"no_proxy", "o"}}, "http://o/f", ""},
      {{{"http_proxy", "h:1"}, {"NO_PROXY", "o"}}, "http://o/f", ""},
      {{{"http_proxy", "h:1"}, {"no_proxy", "x"}, {"NO_PROXY", "o"}}, "http://o/f", "h:1"},
      {{{"http_proxy", ""}, {"all_proxy", "a:4"}}, "http://o/f", "a:4"},
      {{{"http_proxy", "nonsense://h"}}, "http://o/f", ""},
      {{{"http_proxy", "h:1"}, {"no_proxy", "o."}}, "http://O/f", ""},
      {{{"http_proxy", "http://[::1]:3128"}}, "http://o/f", "::1:3128"},
      {{{"all_proxy", "socks5h://[::1]"}, {"no_proxy", "::1"}}, "http://[::1]:8/f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = TProxySettings::FromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    TProxyUrl p = settings.For(c.url);
    EXPECT_EQ(p.kind == TProxyUrl::kNone ? "" : p.host + ":" + p.port, c.proxy);
    (void)c.refusal;
  }
}

TEST(ProxySettings, CommandLineOverridesAndProblems) {
  std::map<std::string, std::string> env = {{"http_proxy", "h:1"}, {"https_proxy", "bad://x"}, {"no_proxy", "a"}};
  auto settings = TProxySettings::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  ASSERT_EQ(settings.Problems().size(), 1u);
  EXPECT_EQ(settings.Problems()[0], "https_proxy: cannot be read as a proxy URL");
  settings.Override({}, ParseProxyUrl("socks4a://s:9"));
  settings.AddNoProxy("b");
  EXPECT_EQ(settings.For("http://o/").kind, TProxyUrl::kSocks4A);
  EXPECT_EQ(settings.For("ftp://o/").kind, TProxyUrl::kSocks4A);
  settings.Override(ParseProxyUrl("p:8"), {});
  EXPECT_EQ(settings.For("https://o/").host, "p");
  EXPECT_EQ(settings.For("ftp://o/").kind, TProxyUrl::kNone);
  settings.Override(ParseProxyUrl("p:8"), ParseProxyUrl("socks5://s:9"));
  EXPECT_EQ(settings.For("http://o/").host, "p");
  EXPECT_EQ(settings.For("ftp://o/").host, "s");
  EXPECT_EQ(settings.For("http://a/").kind, TProxyUrl::kNone);
  EXPECT_EQ(settings.For("https://x.b/").kind, TProxyUrl::kNone);
}

// The proxy's credentials are set as the proxy's, never as the server's.
TEST(ProxySettings, AppliesToClients) {
  std::map<std::string, std::string> env = {{"http_proxy", "http://ann:pw@h:1"},
                                            {"all_proxy", "socks5://bob:x@s:2"}};
  auto settings = TProxySettings::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  THttpCli http;
  http.SetURL("http://o/f");
  settings.ApplyTo(http);
  EXPECT_EQ(http.Proxy(), "h");
  EXPECT_EQ(http.ProxyPort(), "1");
  EXPECT_EQ(http.ProxyUsername(), "ann");
  EXPECT_EQ(http.ProxyPassword(), "pw");
  EXPECT_EQ(http.Username(), "");
  EXPECT_EQ(http.SocksServer(), "");

  THttpCli https;
  https.SetURL("https://o/f");
  settings.ApplyTo(https);
  EXPECT_EQ(https.Proxy(), "");
  EXPECT_EQ(https.SocksServer(), "s");
  EXPECT_EQ(https.SocksPort(), "2");
  EXPECT_EQ(https.SocksLevel(), "5");
  EXPECT_EQ(https.SocksUsercode(), "bob");
  EXPECT_EQ(https.SocksAuthentication(), socksAuthenticateUsercode);
  EXPECT_EQ(https.Username(), "");

  TFtpClient ftp;
  ftp.SetHostName("o");
  settings.ApplyTo(ftp);
  EXPECT_EQ(ftp.ConnectionType(), ftpSocks5);
  EXPECT_EQ(ftp.SocksServer(), "s");
  EXPECT_EQ(ftp.SocksUserCode(), "bob");
  EXPECT_EQ(ftp.UserName(), "");
}

}  // namespace
}  // namespace quillon
