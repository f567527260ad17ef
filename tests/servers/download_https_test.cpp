// https downloads through the job, against nginx with TLS on loopback and
// scripted TLS peers; the certificates are made by the test. Grouped as a
// browser groups its TLS tests: transfer, certificate verification, truncation,
// proxies, redirections.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "tests/support/event_wait.h"
#include "tests/support/gate.h"
#include "tests/support/pattern.h"
#include "tests/support/real_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace quillon {
namespace {

using namespace testing;

// A job whose clients trust the test CA, and that remembers what it showed.
struct HttpsJob {
  TDownloadJob job;
  std::string tls_version;
  HttpsJob(const std::string& url, const std::string& file, const std::string& ca_file,
           const std::function<void(THttpCli*)>& configure = nullptr) {
    job.SetURL(url);
    job.SetLocalFilename(file);
    job.SetCancelCaption("Cancel");
    job.OnHttpClientCreated = [=, this](TDownloadJob*, THttpCli* http) {
      http->SetSslCAFile(ca_file);
      // The job's own handler opens the partial file: it runs too.
      http->OnDocBegin = [this, job_handler = http->OnDocBegin](THttpCli* h) {
        tls_version = h->CtrlSocket().SslVersion();
        if (job_handler) job_handler(h);
      };
      if (configure) configure(http);
    };
  }
  bool Run() {
    job.StartDownload();
    return testing::RunUntil([&] { return !job.DownloadInProgress() && !job.HttpClient(); }, 60000);
  }
};

class HttpsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  TestPki pki_{dir_.path()};
  TestPki::Leaf good_ = pki_.Server("good", {"localhost", "127.0.0.1"});
};

// ---- Transfer ------------------------------------------------------------------------

TEST_F(HttpsTest, LargeFileArrivesByteForByteOverEachVersion) {
  const std::string body = Pattern(64 * 1024 * 1024);
  for (const char* version : {"TLSv1.3", "TLSv1.2"}) {
    SCOPED_TRACE(version);
    testing::NginxServer nginx;
    nginx.EnableTls(good_.cert, good_.key, version);
    WriteFile(nginx.Root() + "/big.bin", body);
    ASSERT_TRUE(nginx.Start()) << nginx.Failure();
    const std::string file = dir_.File(std::string(version) + ".bin");
    HttpsJob j(nginx.Url("/big.bin"), file, pki_.CaFile());
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Outcome(), TJobOutcome::kComplete);
    EXPECT_EQ(j.tls_version, version);
    EXPECT_TRUE(ReadFile(file) == body);
  }
}

// A cancelled https download continues from its partial file to the whole
// file, as an http one does.
TEST_F(HttpsTest, CancelledDownloadContinuesToTheWholeFile) {
  const std::string body = Pattern(2 * 1024 * 1024);
  testing::NginxServer nginx;
  nginx.EnableTls(good_.cert, good_.key);
  WriteFile(nginx.Root() + "/f.bin", body);
  nginx.AddLocations("location = /f.bin { limit_rate 2m; }");
  ASSERT_TRUE(nginx.Start()) << nginx.Failure();
  const std::string file = dir_.File("f.bin"), part = file + ".part";
  auto part_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(part, ec);
    return ec ? 0 : n;
  };
  {
    HttpsJob first(nginx.Url("/f.bin"), file, pki_.CaFile());
    first.job.StartDownload();
    ASSERT_TRUE(testing::RunUntil([&] { return part_size() > 0; }));
    first.job.ActionClick();
    ASSERT_TRUE(testing::RunUntil([&] { return !first.job.HttpClient(); }));
  }
  ASSERT_GT(part_size(), 0u);
  ASSERT_LT(part_size(), body.size());
  struct Yes : TResumeQuestion {
    int asked = 0;
    bool AskResume(const std::string&) override { return ++asked, true; }
  } yes;
  HttpsJob resumed(nginx.Url("/f.bin"), file, pki_.CaFile());
  resumed.job.SetResumeQuestion(&yes);
  ASSERT_TRUE(resumed.Run());
  EXPECT_EQ(yes.asked, 1);
  EXPECT_EQ(resumed.job.Outcome(), TJobOutcome::kComplete);
  EXPECT_TRUE(ReadFile(file) == body);
  EXPECT_FALSE(FileExists(part));
}

// ---- Certificate and protocol checks -----------------------------------------------

TEST_F(HttpsTest, RefusedServersFailWithTheirOwnTextAndLeaveNoFile) {
  struct Case {
    const char* name;
    TestPki::Leaf leaf;
    const char* host;
    const char* protocols;
    const char* directives;
    std::string status;  // the whole text, or its beginning when it ends in ":"
    std::string ca_file = "";
  };
  const std::vector<Case> cases = {
      {"expired", pki_.Server("expired", {"localhost", "127.0.0.1"}, TestPki::kTestCa, -30, -1), "127.0.0.1",
       "TLSv1.2 TLSv1.3", "", "Download failed: certificate verify failed: certificate has expired (127.0.0.1)"},
      {"not yet valid", pki_.Server("future", {"localhost"}, TestPki::kTestCa, 2, 30), "localhost",
       "TLSv1.2 TLSv1.3", "", "Download failed: certificate verify failed: certificate is not yet valid (localhost)"},
      {"wrong host name", pki_.Server("wrong", {"wrong.test"}), "localhost", "TLSv1.2 TLSv1.3", "",
       "Download failed: certificate verify failed: hostname mismatch (localhost)"},
      {"wrong address", pki_.Server("wrongip", {"localhost", "127.0.0.2"}), "127.0.0.1", "TLSv1.2 TLSv1.3", "",
       "Download failed: certificate verify failed: IP address mismatch (127.0.0.1)"},
      {"self-signed", pki_.Server("self", {"localhost"}, TestPki::kSelf), "localhost", "TLSv1.2 TLSv1.3", "",
       "Download failed: certificate verify failed: self-signed certificate (localhost)"},
      {"unknown CA", pki_.Server("other", {"localhost"}, TestPki::kOtherCa), "localhost", "TLSv1.2 TLSv1.3", "",
       "Download failed: certificate verify failed: unable to get local issuer certificate (localhost)"},
      {"TLS 1.0 and 1.1 only", good_, "localhost", "TLSv1 TLSv1.1", "ssl_ciphers DEFAULT:@SECLEVEL=0;",
       "Download failed: TLS handshake failed:"},
      {"CA file missing", good_, "localhost", "TLSv1.2 TLSv1.3", "",
       "Download failed: TLS setup failed: cannot read the CA file " + dir_.File("none.pem") +
           ": No such file or directory",
       dir_.File("none.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::NginxServer nginx;
    nginx.EnableTls(c.leaf.cert, c.leaf.key, c.protocols, c.directives);
    WriteFile(nginx.Root() + "/a.bin", "secret body");
    ASSERT_TRUE(nginx.Start()) << nginx.Failure();
    const std::string file = dir_.File("refused.bin");
    HttpsJob j(nginx.UrlFor(c.host, "/a.bin"), file, c.ca_file.empty() ? pki_.CaFile() : c.ca_file);
    ASSERT_TRUE(j.Run());
    if (c.status.back() == ':') {
      EXPECT_EQ(j.job.Status().substr(0, c.status.size()), c.status) << j.job.Status();
      EXPECT_NE(j.job.Status().find("(" + std::string(c.host) + ")"), std::string::npos) << j.job.Status();
    } else {
      EXPECT_EQ(j.job.Status(), c.status);
    }
    EXPECT_EQ(j.job.ActionMode(), amStart);
    EXPECT_FALSE(FileExists(file));
  }
}

// ---- The end of the connection ------------------------------------------------------

// However and whenever the server ends the connection (a reset, a close
// without close-notify, a close-notify without a close), the download ends
// once, with a text: complete when every announced byte arrived.
TEST_F(HttpsTest, TheServerEndingTheConnectionAtAnyMoment) {
  // kResetWhenRead resets once the client has read the whole response: a
  // reset may drop bytes the client has not read yet.
  enum End { kResetInHandshake, kReset, kResetWhenRead, kClose, kNotifyKeepOpen };
  struct Case {
    const char* name;
    bool tls;
    End end;
    std::string response;  // sent after the request was read
    std::string status;
  };
  const std::string reset = "Download failed: connection reset by the server.";
  const std::string short_body = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a');
  const std::string whole_body = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a');
  const std::string no_length = "HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'a');
  const std::vector<Case> cases = {
      {"reset during the handshake", true, kResetInHandshake, "", reset},
      {"reset before the response", true, kReset, "", reset},
      {"reset during the body", true, kReset, short_body, reset},
      {"reset during a body without length", true, kReset, no_length, reset},
      {"reset after the last byte", true, kResetWhenRead, whole_body, "Download Complete."},
      {"close without close-notify during the body", true, kClose, short_body, "Download incomplete."},
      {"close without close-notify, no length", true, kClose, no_length,
       "Download failed: connection closed without TLS close-notify (127.0.0.1)"},
      // Every byte announced came, each authenticated: nothing was cut off.
      {"close without close-notify after the last byte", true, kClose, whole_body, "Download Complete."},
      {"close-notify without close during the body", true, kNotifyKeepOpen, short_body, "Download incomplete."},
      {"close-notify without close after the last byte", true, kNotifyKeepOpen, whole_body, "Download Complete."},
      {"close-notify without close, no length", true, kNotifyKeepOpen, no_length, "Download Complete."},
      {"plain HTTP reset before the response", false, kReset, "", reset},
      {"plain HTTP reset during the body", false, kReset, short_body, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPki::Leaf leaf = good_;
    testing::Gate client_read_all;
    testing::ScriptedServer server([leaf, &c, &client_read_all](testing::ScriptedConnection& conn) {
      if (c.end == kResetInHandshake) {
        conn.Read(5);  // the start of the client's hello
        return conn.Reset();
      }
      std::unique_ptr<testing::TlsPeer> tls;
      if (c.tls) {
        tls = std::make_unique<testing::TlsPeer>(conn.fd(), leaf);
        if (!tls->Accept()) return;
        tls->ReadUntil("\r\n\r\n");
        tls->Write(c.response);
      } else {
        conn.ReadUntil("\r\n\r\n");
        conn.Send(c.response);
      }
      if (c.end == kReset) return conn.Reset();
      if (c.end == kResetWhenRead) {
        client_read_all.Wait();
        return conn.Reset();
      }
      if (c.end == kNotifyKeepOpen) {
        tls->Shutdown();
        bool clean = false;
        tls->ReadToEnd(&clean);  // until the client ends the connection
      }
      conn.Close();
    });
    const std::string file = dir_.File("t.bin");
    HttpsJob j(std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + server.PortText() + "/t.bin", file,
               pki_.CaFile());
    int ends = 0;
    bool running = false;
    j.job.OnChange = [&](TDownloadJob* job) {
      if (running && !job->DownloadInProgress()) ++ends;
      running = job->DownloadInProgress();
    };
    j.job.StartDownload();
    // Far below the idle limit: an end that waits for it fails here.
    ASSERT_TRUE(testing::RunUntil(
        [&] {
          THttpCli* http = j.job.HttpClient();
          if (http != nullptr && http->ContentLength() >= 0 && http->RcvdCount() >= http->ContentLength())
            client_read_all.Open();
          return !j.job.DownloadInProgress() && !http;
        },
        20000))
        << j.job.Status();
    EXPECT_EQ(j.job.Status(), c.status);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(FileExists(file), c.status == "Download Complete.");
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(file + ".part", ec);
  }
}

// ---- Proxies -----------------------------------------------------------------------------

TEST_F(HttpsTest, ThroughHttpProxyTunnelAndSocks5) {
  testing::NginxServer nginx;
  nginx.EnableTls(good_.cert, good_.key);
  const std::string body = Pattern(2 * 1024 * 1024 + 3);
  WriteFile(nginx.Root() + "/p.bin", body);
  ASSERT_TRUE(nginx.Start()) << nginx.Failure();
  testing::TinyproxyServer tinyproxy;
  ASSERT_TRUE(tinyproxy.Start()) << "tinyproxy could not be started: " << tinyproxy.Failure();
  testing::DanteServer dante;
  ASSERT_TRUE(dante.Start()) << "dante could not be started: " << dante.Failure();

  const std::string proxy = "127.0.0.1:" + std::to_string(tinyproxy.port());
  const std::string socks = std::to_string(dante.port());
  struct Case {
    const char* name;
    std::function<void(THttpCli*)> configure;
  };
  const std::vector<Case> cases = {
      {"CONNECT", [&](THttpCli* h) { h->SetProxy(proxy); }},
      {"SOCKS 5",
       [&](THttpCli* h) {
         h->SetSocksServer("127.0.0.1");
         h->SetSocksPort(socks);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File(std::string(c.name) + ".bin");
    // An address, not "localhost": the proxies resolve a name by the hosts
    // file, where it may be ::1 first, and nginx and dante's way out are
    // IPv4.
    HttpsJob j(nginx.Url("/p.bin"), file, pki_.CaFile(), c.configure);
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Outcome(), TJobOutcome::kComplete);
    EXPECT_TRUE(ReadFile(file) == body);
  }
}

TEST_F(HttpsTest, ProxyRefusingTheTunnelFailsTheDownload) {
  testing::ScriptedServer proxy([](testing::ScriptedConnection& c) {
    std::string request = c.ReadUntil("\r\n\r\n");
    if (request.rfind("CONNECT localhost:8443 HTTP/1.0\r\n", 0) != 0) return;
    c.Send("HTTP/1.0 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied");
  });
  HttpsJob j("https://localhost:8443/a.bin", dir_.File("a.bin"), pki_.CaFile(),
             [&](THttpCli* h) { h->SetProxy("127.0.0.1:" + proxy.PortText()); });
  ASSERT_TRUE(j.Run());
  EXPECT_EQ(j.job.Status(), "Download failed: the proxy refused the tunnel: HTTP/1.0 403 Forbidden");
  EXPECT_FALSE(FileExists(dir_.File("a.bin")));
}

// ---- Redirections ------------------------------------------------------------------------

TEST_F(HttpsTest, RedirectionsUpgradeButNeverDowngrade) {
  testing::NginxServer secure;
  secure.EnableTls(good_.cert, good_.key);
  WriteFile(secure.Root() + "/a.bin", "secure body");
  // Refused before any connection: the target need not exist.
  secure.AddLocations("location = /down { return 302 http://127.0.0.1:9/a.bin; }");
  ASSERT_TRUE(secure.Start()) << secure.Failure();
  testing::NginxServer plain;
  plain.AddLocations("location = /up { return 301 " + secure.Url("/a.bin") + "; }");
  ASSERT_TRUE(plain.Start()) << plain.Failure();

  HttpsJob up(plain.Url("/up"), dir_.File("up.bin"), pki_.CaFile());
  ASSERT_TRUE(up.Run());
  EXPECT_EQ(up.job.Outcome(), TJobOutcome::kComplete);
  EXPECT_EQ(ReadFile(dir_.File("up.bin")), "secure body");

  HttpsJob down(secure.Url("/down"), dir_.File("down.bin"), pki_.CaFile());
  ASSERT_TRUE(down.Run());
  EXPECT_EQ(down.job.Status(), "Download failed: redirect from https to http refused.");
  EXPECT_FALSE(FileExists(dir_.File("down.bin")));
}

TEST(HttpRedirectCredentialsTest, CredentialsStayWithTheirHostAndPort) {
  testing::TempDir dir;
  testing::NginxServer nginx;
  nginx.AddUser("ann", "secret");
  WriteFile(nginx.Root() + "/private/c.txt", "for ann");
  // The same server under another name is another host.
  nginx.AddLocations("location = /same { return 302 /private/c.txt; }\n"
                     "location = /away { return 302 http://localhost:$server_port/private/c.txt; }");
  ASSERT_TRUE(nginx.Start()) << nginx.Failure();
  struct Case {
    const char* path;
    const char* status;
  };
  for (const Case& c : {Case{"/same", "Download Complete."}, Case{"/away", "Download failed: 401 Unauthorized"}}) {
    SCOPED_TRACE(c.path);
    const std::string url = "http://ann:secret@127.0.0.1:" + nginx.PortText() + c.path;
    HttpsJob j(url, dir.File("c.txt"), "");
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Status(), c.status);
  }
}

}  // namespace
}  // namespace quillon
