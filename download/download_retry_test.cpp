// Transient failures are tried again and continue the part; a link that fails
// for good hands the part on to its mirrors. Scripted servers on loopback; the
// waits before a retry are recorded and shortened by the job's test hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256_hasher.h"
#include "download/download_job.h"
#include "download/retry_text.h"
#include "download/partial_file.h"
#include "tests/support/event_wait.h"
#include "tests/support/ftp_script.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/timed_job.h"

namespace quillon {
namespace {

using namespace testing;

// The job of TimedJob with retries on, whose waits are recorded and not
// waited (or waited `wait_ms` instead), and whose statuses are recorded.
struct RetryJob : testing::TimedJob {
  std::vector<int64_t> waits;
  std::vector<std::string> statuses;
  int64_t wait_ms = 0;
  RetryJob(const std::string& url, const std::string& file) : TimedJob(url, file) {
    job.SetRetries(kDefaultRetries);
    job.SetRetryWaitForTesting([this](int64_t planned) {
      waits.push_back(planned);
      return wait_ms;
    });
    job.OnChange = [this](TDownloadJob* j) {
      if (statuses.empty() || statuses.back() != j->Status()) statuses.push_back(j->Status());
    };
  }
  bool Saw(const std::string& status) const {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
};

// Waits (on the server's thread) until the client has written `size` bytes of
// the part, so that a connection ends at a known place.
void AwaitPart(const std::string& part, int64_t size) {
  for (int i = 0; i < 1000 && LocalFileSize(part) < size; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// "Range: bytes=N-" of a request; -1 without one.
int64_t RangeStart(const std::string& request) {
  const std::string key = "\r\nRange: bytes=";
  size_t at = request.find(key);
  return at == std::string::npos ? -1 : std::stoll(request.substr(at + key.size()));
}

std::string Partial(const std::string& whole, int64_t from, int64_t count, const std::string& etag) {
  return "HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size()) +
         "\r\nContent-Length: " + std::to_string(whole.size() - from) + "\r\n\r\n" + whole.substr(from, count);
}

TEST(DownloadRetryTest, TransientFailuresAreTriedAgainAndContinueThePart) {
  const std::string whole = Pattern(10000);
  testing::TempDir dir;
  const std::string part = dir.File("f.bin.part");
  std::mutex mutex;
  std::vector<std::string> requests;
  // Two resets, each after some of the file, then the rest.
  ScriptedServer server([&](ScriptedConnection& c) {
    const std::string request = c.ReadUntil("\r\n\r\n");
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = requests.size();
      requests.push_back(request);
    }
    const int64_t from = std::max<int64_t>(RangeStart(request), 0);
    if (n == 0)
      c.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10000\r\n\r\n" + whole.substr(0, 4000));
    else
      c.Send(Partial(whole, from, n == 1 ? 2000 : whole.size(), "\"v1\""));
    if (n >= 2) return;
    AwaitPart(part, from + (n == 0 ? 4000 : 2000));
    c.Reset();
  });
  RetryJob j("http://127.0.0.1:" + server.PortText() + "/f.bin", dir.File("f.bin"));
  ASSERT_TRUE(j.Run());
  EXPECT_EQ(j.job.Status(), "Download Complete.");
  EXPECT_TRUE(ReadFile(dir.File("f.bin")) == whole);
  EXPECT_FALSE(FileExists(part));
  EXPECT_EQ(j.answer.asked, 0);  // a retry continues without asking
  ASSERT_EQ(j.waits.size(), 2u);
  // 1 s, then 2 s, each with up to 20 % added.
  EXPECT_GE(j.waits[0], 1000);
  EXPECT_LE(j.waits[0], 1200);
  EXPECT_GE(j.waits[1], 2000);
  EXPECT_LE(j.waits[1], 2400);
  EXPECT_TRUE(j.Saw(RetryText((j.waits[1] + 999) / 1000, 2, 5, "connection reset by the server.")));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RangeStart(requests[0]), -1);
  EXPECT_EQ(RangeStart(requests[1]), 4000);
  EXPECT_EQ(RangeStart(requests[2]), 6000);
  for (size_t i : {1u, 2u}) EXPECT_NE(requests[i].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos);
}

// An FTP transfer cut short is continued with REST, without asking.
TEST(DownloadRetryTest, FtpTransferCutShortIsContinued) {
  const std::string content = Pattern(300000);
  testing::FtpFileScript cut{.content = content, .send_limit = 150000, .mdtm_reply = "213 20260101000000"};
  testing::FtpFileScript rest{.content = content, .mdtm_reply = "213 20260101000000"};
  std::mutex mutex;
  std::vector<std::vector<std::string>> sessions;
  ScriptedServer server([&](ScriptedConnection& c) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = sessions.size();
      sessions.emplace_back();
    }
    auto commands = testing::ServeFtpFile(c, n == 0 ? cut : rest);
    std::lock_guard<std::mutex> lock(mutex);
    sessions[n] = commands;
  });
  testing::TempDir dir;
  RetryJob j("ftp://127.0.0.1:" + server.PortText() + "/pub/f.bin", dir.File("f.bin"));
  ASSERT_TRUE(j.Run());
  EXPECT_EQ(j.job.Status(), "Completed.");
  EXPECT_TRUE(ReadFile(dir.File("f.bin")) == content);
  EXPECT_TRUE(j.Saw(RetryText((j.waits.at(0) + 999) / 1000, 1, 5, "Download incomplete.")));
  EXPECT_EQ(j.answer.asked, 0);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(std::find(sessions[1].begin(), sessions[1].end(), "REST 150000"), sessions[1].end());
}

// Which answers are tried again, and how long the job waits first.
TEST(DownloadRetryTest, RetryAfterAndAnswersThatAreNotTriedAgain) {
  const std::string whole = Pattern(3000);
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + whole;
  struct Case {
    const char* name;
    std::string first;   // the first answer; later ones are `ok`
    std::string status;  // at the end
    std::string retry;   // shown while waiting; empty: no retry
    int64_t wait;        // the planned wait of a retry
  } cases[] = {
      {"503 with Retry-After", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n",
       "Download Complete.", "Retrying in 1 s (attempt 1 of 5): 503 Service Unavailable", 1000},
      {"429 asking too long", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 86400\r\nContent-Length: 0\r\n\r\n",
       "Download Complete.", "Retrying in 300 s (attempt 1 of 5): 429 Too Many Requests", 300000},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "Download failed: 404 Not Found", "", 0},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "Download failed: 403 Forbidden", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    ScriptedServer server([&, n = 0](ScriptedConnection& c) mutable {
      c.ReadUntil("\r\n\r\n");
      c.Send(n++ == 0 ? k.first : ok);
    });
    RetryJob j("http://127.0.0.1:" + server.PortText() + "/f.bin", dir.File("f.bin"));
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Status(), k.status);
    if (k.retry.empty()) {
      EXPECT_TRUE(j.waits.empty());
      EXPECT_EQ(server.Accepted(), 1);
    } else {
      EXPECT_TRUE(j.Saw(k.retry));
      ASSERT_EQ(j.waits.size(), 1u);
      EXPECT_EQ(j.waits[0], k.wait);
      EXPECT_TRUE(ReadFile(dir.File("f.bin")) == whole);
    }
    EXPECT_FALSE(FileExists(dir.File("f.bin.part")));
  }
}

// Nobody listens: refused at the first try, a download fails at once.
TEST(DownloadRetryTest, RefusedConnectionFailsAtOnce) {
  for (const std::string scheme : {"http", "ftp"}) {
    testing::TempDir dir;
    const std::string port = std::to_string(testing::ClosedPort());
    RetryJob j(scheme + "://127.0.0.1:" + port + "/f.bin", dir.File("f.bin"));
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Status(), "Download failed: connection refused (127.0.0.1 port " + port + ")") << scheme;
    EXPECT_TRUE(j.waits.empty()) << scheme;
  }
}

TEST(DownloadRetryTest, PauseAndCancelWorkDuringTheWait) {
  testing::TempDir dir;
  ScriptedServer server(AnswerWith("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
  RetryJob j("http://127.0.0.1:" + server.PortText() + "/f.bin", dir.File("f.bin"));
  j.wait_ms = 600000;
  j.job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return j.job.RetryPending(); }));
  const std::string waiting = j.job.Status();
  EXPECT_TRUE(waiting.starts_with("Retrying in ")) << waiting;
  EXPECT_EQ(j.job.Role(), TRowRole::kNormal);  // not failed: the row goes on
  EXPECT_TRUE(j.job.PauseVisible());
  j.job.PauseClick();
  EXPECT_EQ(j.job.Status(), "Paused.");
  j.job.PauseClick();
  EXPECT_EQ(j.job.Status(), waiting);
  j.job.ActionClick();
  EXPECT_EQ(j.job.Status(), "Download Cancelled.");
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_FALSE(j.job.DownloadInProgress());
  EXPECT_FALSE(j.job.RetryPending());
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_FALSE(FileExists(dir.File("f.bin.part")));
  EXPECT_FALSE(FileExists(dir.File("f.bin")));
}

// A wait that ends while the user holds the row fetches nothing until
// Resume, which starts the retry at once.
TEST(DownloadRetryTest, ResumeAfterTheWaitStartsTheRetry) {
  testing::TempDir dir;
  std::atomic<int> answered{0};
  ScriptedServer server([&](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send(answered++ == 0 ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  });
  RetryJob j("http://127.0.0.1:" + server.PortText() + "/f.bin", dir.File("f.bin"));
  j.wait_ms = 50;
  j.job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return j.job.RetryPending(); }));
  j.job.PauseClick();
  RunFor(300);
  EXPECT_EQ(server.Accepted(), 1);
  j.job.PauseClick();
  ASSERT_TRUE(RunUntil([&] { return !j.job.DownloadInProgress(); }));
  EXPECT_EQ(j.job.Status(), "Download Complete.");
}

// The link dies half-way, its first mirror has no such file, the second
// fetches the file; with the publisher's hash all three are asked at once.
TEST(DownloadRetryTest, MirrorsTakeOverThePart) {
  const std::string whole = Pattern(10000);
  TSha256Hasher hasher;
  hasher.Update(whole);
  const std::string sha256 = hasher.HexDigest();
  for (const bool hashed : {true, false}) {
    SCOPED_TRACE(hashed ? "with SHA-256" : "without SHA-256");
    testing::TempDir dir;
    const std::string part = dir.File("f.bin.part");
    ScriptedServer dying([&](ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      c.Send("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 10000\r\n\r\n" + whole.substr(0, 5000));
      // (Asked for a piece, it is left at once and the mirror brings the file.)
      for (int i = 0; i < 1000 && LocalFileSize(part) < 5000 && LocalFileSize(dir.File("f.bin")) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ScriptedServer missing(AnswerWith("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    std::string request;
    std::mutex mutex;
    ScriptedServer whole_file([&](ScriptedConnection& c) {
      const std::string r = c.ReadUntil("\r\n\r\n");
      {
        std::lock_guard<std::mutex> lock(mutex);
        request = r;
      }
      const int64_t from = RangeStart(r);
      if (from >= 0)
        c.Send(Partial(whole, from, whole.size(), "\"c\""));
      else
        c.Send("HTTP/1.1 200 OK\r\nETag: \"c\"\r\nContent-Length: 10000\r\n\r\n" + whole);
    });
    const std::string url = "http://127.0.0.1:" + dying.PortText() + "/f.bin";
    const std::string second = "http://127.0.0.1:" + missing.PortText() + "/f.bin";
    const std::string third = "http://127.0.0.1:" + whole_file.PortText() + "/f.bin";
    RetryJob j(url, dir.File("f.bin"));
    j.job.SetRetries(0);
    j.job.SetMirrors({second, third});
    if (hashed) {
      TExpectedFile expected;
      expected.size = 10000;
      expected.sha256 = sha256;
      j.job.SetExpectedFile(expected);
    }
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Status(), hashed ? "Download Complete. (verified)" : "Download Complete.");
    EXPECT_TRUE(ReadFile(dir.File("f.bin")) == whole);
    EXPECT_FALSE(FileExists(part));
    if (hashed) {
      // The hash proves every byte: the three serve at once, and the two
      // that cannot are left with why.
      EXPECT_TRUE(j.Saw(url + " failed: sent the whole file instead of a part of it; not used again"));
      EXPECT_TRUE(j.Saw("mirror 1 (" + second + ") failed: 404 Not Found; not used again"));
      continue;
    }
    EXPECT_TRUE(j.Saw("Trying mirror 1 of 2: " + second));
    EXPECT_TRUE(j.Saw("Trying mirror 2 of 2: " + third));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(RangeStart(request), -1) << request;
    EXPECT_EQ(request.find("If-Range:"), std::string::npos);
    // The row names the URL fetched last; a new start (and the saved list)
    // begins with the one set.
    EXPECT_EQ(j.job.URL(), third);
    EXPECT_EQ(j.job.PickedURL(), url);
  }
}

// Why a source is left is shown before its mirror, without the URL's
// password; an https URL goes on with a plain mirror only when a SHA-256
// checks it; a spliced part that fails the hash is fetched whole once more.
TEST(DownloadRetryTest, MirrorsSayWhyAndKeepHttpsVerified) {
  const std::string whole = Pattern(10000);
  TSha256Hasher hasher;
  hasher.Update(whole);
  const std::string sha256 = hasher.HexDigest();
  ScriptedServer missing(AnswerWith("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  ScriptedServer bad_half([](ScriptedConnection& c) {  // 5000 wrong bytes, then gone
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 10000\r\n\r\n" + std::string(5000, 'x'));
  });
  std::atomic<int> requests{0};
  ScriptedServer mirror([&](ScriptedConnection& c) {
    const int64_t from = RangeStart(c.ReadUntil("\r\n\r\n"));
    ++requests;
    c.Send(from > 0 ? Partial(whole, from, whole.size(), "\"m\"")
                    : "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + whole);
  });
  const std::string closed = std::to_string(testing::ClosedPort());
  const std::string at_missing = "127.0.0.1:" + missing.PortText() + "/f.bin";
  const std::string at_mirror = "127.0.0.1:" + mirror.PortText() + "/f.bin";
  struct Case {
    std::string url, sha256, status, said;
    int mirror_requests;
  } cases[] = {
      {"http://bob:secret@" + at_missing, "", "Download Complete.",
       "Giving up on http://bob:***@" + at_missing + ": 404 Not Found", 1},
      {"https://127.0.0.1:" + closed + "/f.bin", "",
       "Download failed: connection refused (127.0.0.1 port " + closed + "); mirror http://eve:***@" + at_mirror +
           " not tried: an https download goes on over plain http or ftp only with a SHA-256 to check the file.",
       "", 0},
      // The mirror, asked for a part, sends the whole file: it is asked for
      // it once more, alone.
      {"https://127.0.0.1:" + closed + "/f.bin", sha256, "Download Complete. (verified)", "", 2},
      {"http://127.0.0.1:" + bad_half.PortText() + "/f.bin", sha256, "Download Complete. (verified)", "", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url + " " + k.sha256);
    testing::TempDir dir;
    requests = 0;
    RetryJob j(k.url, dir.File("f.bin"));
    j.job.SetRetries(0);
    j.job.SetMirrors({"http://eve:secret@" + at_mirror});
    TExpectedFile expected;
    expected.sha256 = k.sha256;
    j.job.SetExpectedFile(expected);
    ASSERT_TRUE(j.Run());
    EXPECT_EQ(j.job.Status(), k.status);
    EXPECT_TRUE(k.said.empty() || j.Saw(k.said)) << k.said;
    for (const std::string& status : j.statuses) EXPECT_EQ(status.find("secret"), std::string::npos) << status;
    EXPECT_EQ(requests, k.mirror_requests);
    EXPECT_EQ(ReadFile(dir.File("f.bin")) == whole, k.mirror_requests > 0);
  }
}

// The part's record keeps its URL without the password and still knows it.
TEST(DownloadRetryTest, PartRecordKeepsNoPassword) {
  testing::TempDir dir;
  ScriptedServer server(AnswerWith("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 9000\r\n\r\n" + Pattern(4000)));
  RetryJob j("http://bob:secret@127.0.0.1:" + server.PortText() + "/f.bin", dir.File("f.bin"));
  j.job.SetRetries(0);
  ASSERT_TRUE(j.Run());
  TPartInfo info;
  ASSERT_TRUE(ReadPartInfo(dir.File("f.bin.part"), info));
  EXPECT_EQ(info.url, "http://bob:***@127.0.0.1:" + server.PortText() + "/f.bin");
  ASSERT_TRUE(j.Run());
  EXPECT_EQ(j.answer.asked, 1);  // the same URL's part is offered
}

// An FTP link that fails for good hands over to an HTTP mirror, which
// starts from nothing (the FTP part has no HTTP validator, no hash is given).
TEST(DownloadRetryTest, FtpLinkHandsOverToAMirror) {
  const std::string content = Pattern(20000);
  testing::FtpFileScript refused{.content = content, .retr_reply = "550 No such file"};
  ScriptedServer ftp([&](ScriptedConnection& c) { testing::ServeFtpFile(c, refused); });
  ScriptedServer mirror([&](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + content);
  });
  testing::TempDir dir;
  RetryJob j("ftp://127.0.0.1:" + ftp.PortText() + "/pub/f.bin", dir.File("f.bin"));
  const std::string second = "http://127.0.0.1:" + mirror.PortText() + "/f.bin";
  j.job.SetMirrors({second});
  ASSERT_TRUE(j.Run());
  EXPECT_EQ(j.job.Status(), "Download Complete.");
  EXPECT_TRUE(j.Saw("Trying mirror 1 of 1: " + second));
  EXPECT_TRUE(ReadFile(dir.File("f.bin")) == content);
  EXPECT_FALSE(FileExists(dir.File("f.bin.part")));
  EXPECT_TRUE(j.waits.empty());
}

}  // namespace
}  // namespace quillon
