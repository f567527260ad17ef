// THttpCli against real servers on loopback: nginx for documents, errors,
// redirections, ranges and Basic authentication; tinyproxy as an HTTP proxy;
// dante as a SOCKS 5 server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/memory_stream.h"
#include "net/http/http_cli.h"
#include "platform/dns_lookup.h"
#include "tests/support/event_wait.h"
#include "tests/support/pattern.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_dir.h"

namespace quillon {
namespace {

using testing::Pattern;

class HttpNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::NginxServer;
    body_ = Pattern(300000);
    testing::WriteFile(nginx_->Root() + "/body.bin", body_);
    testing::WriteFile(nginx_->Root() + "/private/secret.txt", "for ann only\n");
    nginx_->AddUser("ann", "s3cret");
    nginx_->AddLocations(
        "location = /r1 { return 302 /r2; }\n"
        "location = /r2 { return 302 /r3; }\n"
        "location = /r3 { return 302 /body.bin; }\n"
        "location = /loop { return 302 /loop; }\n"
        "location = /to-ftp { return 302 ftp://127.0.0.1/file; }\n"
        "location = /requests { return 200 \"$connection_requests\"; }\n");
    started_ = nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << "nginx could not be started: " << nginx_->Failure(); }

  struct Result {
    std::string body;
    int done = 0;
    Word error = 0xFFFF;
    THttpRequest type = hrNone;
    int doc_begin = 0, doc_end = 0, locations = 0;
    int64_t data_sum = 0;
  };
  // Runs one request of http to its end.
  // Fetches url.
  static Result Run(THttpCli& http, const std::string& url) {
    http.SetURL(url);
    return Run(http);
  }
  static Result Run(THttpCli& http, THttpRequest kind = hrGet) {
    Result r;
    TMemoryStream stream;
    http.SetRcvdStream(&stream);
    http.OnDocBegin = [&](THttpCli*) { ++r.doc_begin; };
    http.OnDocData = [&](THttpCli*, const void*, int len) { r.data_sum += len; };
    http.OnDocEnd = [&](THttpCli*) { ++r.doc_end; };
    http.OnLocationChange = [&](THttpCli*) { ++r.locations; };
    http.OnRequestDone = [&](THttpCli*, THttpRequest type, Word error) {
      ++r.done;
      r.type = type;
      r.error = error;
    };
    if (kind == hrHead)
      http.HeadAsync();
    else
      http.GetAsync();
    EXPECT_TRUE(testing::RunUntil([&] { return r.done > 0; }));
    testing::RunFor(20);
    r.body.assign(stream.Memory(), static_cast<size_t>(stream.Size()));
    http.SetRcvdStream(nullptr);
    return r;
  }

  static testing::NginxServer* nginx_;
  static std::string body_;
  static bool started_;
};

testing::NginxServer* HttpNginx::nginx_ = nullptr;
std::string HttpNginx::body_;
bool HttpNginx::started_ = false;

TEST_F(HttpNginx, BodyArrivesByteForByte) {
  THttpCli http;
  Result r = Run(http, nginx_->Url("/body.bin"));
  EXPECT_EQ(r.body, body_);
  EXPECT_EQ(r.doc_begin, 1);
  EXPECT_EQ(r.doc_end, 1);
  EXPECT_EQ(r.data_sum, http.RcvdCount());
  EXPECT_EQ(http.RcvdCount(), static_cast<int64_t>(body_.size()));
  EXPECT_EQ(http.ContentLength(), static_cast<int64_t>(body_.size()));
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.type, hrGet);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(http.DocName(), "body.bin");
}

// nginx on [::1] only: reached by the literal and by a name whose one address
// is ::1; the Host field names the host as the URL did (brackets kept).
TEST_F(HttpNginx, IPv6OnlyServerByLiteralAndByName) {
  testing::NginxServer six;
  six.ListenOnIPv6();
  testing::WriteFile(six.Root() + "/body.bin", body_);
  six.AddLocations("location = /host { return 200 \"$http_host\"; }");
  ASSERT_TRUE(six.Start()) << six.Failure();
  platform::SetNameOverridesForTesting({{"six.test", {"::1"}}});
  const std::string port = six.PortText();
  struct {
    std::string url, body;
  } cases[] = {
      {six.Url("/body.bin"), body_},
      {"http://[::1]:" + port + "/host", "[::1]:" + port},
      {"http://six.test:" + port + "/host", "six.test:" + port},
  };
  for (const auto& c : cases) {
    THttpCli http;
    Result r = Run(http, c.url);
    EXPECT_EQ(r.error, 0) << c.url << " " << http.ReasonPhrase();
    EXPECT_EQ(http.StatusCode(), 200) << c.url;
    EXPECT_TRUE(r.body == c.body) << c.url << " " << r.body.substr(0, 60);
  }
  platform::SetNameOverridesForTesting({});
}

TEST_F(HttpNginx, NotFound) {
  THttpCli http;
  Result r = Run(http, nginx_->Url("/nothing-here.zip"));
  EXPECT_EQ(http.StatusCode(), 404);
  EXPECT_EQ(http.ReasonPhrase(), "Not Found");
  EXPECT_EQ(r.error, 0);
  try {
    http.Get();
    FAIL() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_STREQ(e.what(), "Not Found");
  }
}

TEST_F(HttpNginx, RedirectionChainEndsOnce) {
  THttpCli http;
  Result r = Run(http, nginx_->Url("/r1"));
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.locations, 3);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(r.body, body_);
  EXPECT_EQ(http.Location(), nginx_->Url("/body.bin"));
  EXPECT_EQ(http.DocName(), "body.bin");
}

TEST_F(HttpNginx, RedirectionLoopAndForeignScheme) {
  THttpCli http;
  Result r = Run(http, nginx_->Url("/loop"));
  EXPECT_EQ(r.locations, 20);
  EXPECT_EQ(http.StatusCode(), 404);
  EXPECT_EQ(http.ReasonPhrase(), "too many redirects.");
  EXPECT_EQ(r.error, kHttpTooManyRedirects);
  http.SetURL(nginx_->Url("/to-ftp"));
  r = Run(http);
  EXPECT_EQ(r.locations, 0);
  EXPECT_EQ(http.StatusCode(), 302);
}

TEST_F(HttpNginx, ByteRange) {
  THttpCli http;
  http.SetURL(nginx_->Url("/body.bin"));
  http.SetContentRangeBegin("100");
  http.SetContentRangeEnd("199");
  Result r = Run(http);
  EXPECT_EQ(http.StatusCode(), 206);
  EXPECT_EQ(http.ContentRangeBegin(), "100");
  EXPECT_EQ(http.ContentRangeEnd(), "199");
  EXPECT_EQ(r.body, body_.substr(100, 100));
  EXPECT_EQ(http.ContentLength(), 100);
}

// With KeepAlive, ten ranges one after another over one connection (nginx
// keeps connections by default): nginx counts the requests it served on it.
TEST_F(HttpNginx, TenRangesOverOneConnection) {
  THttpCli http;
  http.SetKeepAlive(true);
  const size_t piece = body_.size() / 10;
  for (size_t i = 0; i < 10; ++i) {
    http.SetURL(nginx_->Url("/body.bin"));
    http.SetContentRangeBegin(std::to_string(i * piece));
    http.SetContentRangeEnd(i < 9 ? std::to_string(i * piece + piece - 1) : "");  // the last: to the end
    Result r = Run(http);
    EXPECT_EQ(http.StatusCode(), 206) << i;
    EXPECT_TRUE(r.body == body_.substr(i * piece, i < 9 ? piece : std::string::npos)) << i;
  }
  EXPECT_EQ(Run(http, nginx_->Url("/requests")).body, "11");
}

TEST_F(HttpNginx, BasicAuthentication) {
  THttpCli http;
  Result r = Run(http, nginx_->Url("/private/secret.txt"));
  EXPECT_EQ(http.StatusCode(), 401);
  http.SetUsername("ann");
  http.SetPassword("wrong");
  r = Run(http);
  EXPECT_EQ(http.StatusCode(), 401);
  http.SetURL("http://ann:s3cret@127.0.0.1:" + nginx_->PortText() + "/private/secret.txt");
  r = Run(http);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(r.body, "for ann only\n");
  EXPECT_EQ(http.Password(), "s3cret");
}

TEST_F(HttpNginx, Head) {
  THttpCli http;
  http.SetURL(nginx_->Url("/body.bin"));
  Result r = Run(http, hrHead);
  EXPECT_EQ(r.type, hrHead);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(http.ContentLength(), static_cast<int64_t>(body_.size()));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.doc_begin, 0);
}

TEST_F(HttpNginx, ThroughTinyproxy) {
  testing::TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Start()) << "tinyproxy could not be started: " << proxy.Failure();
  THttpCli http;
  http.SetProxy("127.0.0.1");
  http.SetProxyPort(std::to_string(proxy.port()));
  Result r = Run(http, nginx_->Url("/body.bin"));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(r.body, body_);
  // Redirections go through the proxy too.
  http.SetURL(nginx_->Url("/r1"));
  r = Run(http);
  EXPECT_EQ(r.locations, 3);
  EXPECT_EQ(r.body, body_);
}

TEST_F(HttpNginx, ThroughDanteSocks5) {
  testing::DanteServer dante;
  ASSERT_TRUE(dante.Start()) << "dante could not be started: " << dante.Failure();
  THttpCli http;
  int socks_connected = 0;
  http.OnSocksConnected = [&](THttpCli*, Word error) {
    EXPECT_EQ(error, 0);
    ++socks_connected;
  };
  http.SetSocksServer("127.0.0.1");
  http.SetSocksPort(std::to_string(dante.port()));
  http.SetSocksLevel("5");
  http.SetURL(nginx_->Url("/r3"));  // a redirection: the second connection is proxied as well
  Result r = Run(http);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(r.body, body_);
  EXPECT_EQ(socks_connected, 2);
}

}  // namespace
}  // namespace quillon
