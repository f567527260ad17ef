// The download job without widgets, against nginx, vsftpd and scripted
// servers on loopback.
#include "download/download_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/event_wait.h"
#include "tests/support/loopback.h"
#include "tests/support/real_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vsftpd_server.h"

namespace quillon {
namespace {

using testing::ReadFile;
using testing::RunUntil;
using testing::WriteFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// Answers the resume question and counts it.
struct Answer : TResumeQuestion {
  bool yes = false;
  std::vector<std::string> asked;
  bool AskResume(const std::string& q) override {
    asked.push_back(q);
    return yes;
  }
};

// A job that records every status text it shows.
struct Job {
  Answer answer;
  TDownloadJob job{&answer};
  std::vector<std::string> statuses;
  Job(const std::string& url, const std::string& file) {
    job.SetURL(url);
    job.SetLocalFilename(file);
    job.SetCancelCaption("Cancel");
    job.SetDownloadCaption("Download");
    job.OnChange = [this](TDownloadJob* j) {
      if (statuses.empty() || statuses.back() != j->Status()) statuses.push_back(j->Status());
    };
  }
  bool Seen(const std::string& s) const {
    for (auto& x : statuses)
      if (x == s) return true;
    return false;
  }
  bool RunToEnd() {
    return RunUntil([&] { return !job.DownloadInProgress() && !job.HttpClient() && !job.FtpClient(); }, 20000);
  }
};

bool FileOpenInProcess(const std::string& path) {
  std::error_code ec;
  std::string want = std::filesystem::weakly_canonical(path, ec).string();
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == want) return true;
  }
  return false;
}

// ---- Checks before a transfer --------------------------------------------------------

TEST(DownloadJobStartTest, RefusalsAndUnsupportedScheme) {
  testing::TempDir dir;
  Job empty_url("", dir.File("a"));
  empty_url.job.StartDownload();
  EXPECT_EQ(empty_url.job.Status(), "No URL specified.");
  EXPECT_EQ(empty_url.job.ActionMode(), amCancel);
  EXPECT_EQ(empty_url.job.ActionCaption(), "Cancel");
  empty_url.job.ActionClick();  // does nothing
  EXPECT_EQ(empty_url.job.Status(), "No URL specified.");

  Job no_file("http://127.0.0.1/x", "");
  no_file.job.StartDownload();
  EXPECT_EQ(no_file.job.Status(), "Destination file not specified.");

  WriteFile(dir.File("plain"), "x");
  Job bad_folder("http://127.0.0.1/x", dir.File("plain/sub/a.bin"));
  bad_folder.job.StartDownload();
  EXPECT_EQ(bad_folder.job.Status(), "Cannot create directory to save download to.");

  Job gopher("gopher://127.0.0.1/x", dir.File("new/deeper/a.bin"));
  gopher.job.StartDownload();
  EXPECT_EQ(gopher.job.Status(), "Unsupported protocol.");
  EXPECT_FALSE(gopher.job.DownloadInProgress());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("new/deeper")));  // created first
}

// ---- HTTP against nginx --------------------------------------------------------------

class DownloadJobNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(nginx_.Root() + "/big.bin", Pattern(3 * 1024 * 1024 + 17));
    std::filesystem::create_directories(nginx_.Root() + "/slow");
    WriteFile(nginx_.Root() + "/slow/big.bin", Pattern(8 * 1024 * 1024));
    nginx_.AddLocations("location /slow/ { limit_rate 1m; }\nlocation = /fail { return 500; }\nlocation = /moved { return 302 ftp://127.0.0.1/x; }");
    ASSERT_TRUE(nginx_.Start()) << "nginx could not be started: " << nginx_.Failure();
  }
  testing::NginxServer nginx_;
  testing::TempDir dir_;
};

TEST_F(DownloadJobNginxTest, CompleteDownloadArrivesByteForByte) {
  // Mixed-case scheme; folders that do not exist yet.
  Job j("HTTP" + nginx_.Url("/big.bin").substr(4), dir_.File("x/y/big.bin"));
  j.job.StartDownload();
  EXPECT_TRUE(j.job.DownloadInProgress());
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download Complete.");
  EXPECT_EQ(ReadFile(dir_.File("x/y/big.bin")), Pattern(3 * 1024 * 1024 + 17));
  EXPECT_EQ(j.job.Color(), clDownloadComplete);
  EXPECT_EQ(j.job.ActionMode(), amOpen);
  EXPECT_EQ(j.job.ActionCaption(), "Open");
  EXPECT_EQ(j.job.Position(), 100);
  EXPECT_FALSE(j.job.PauseVisible());
  EXPECT_TRUE(j.job.IconShown());
  ASSERT_GE(j.statuses.size(), 3u);
  EXPECT_EQ(j.statuses[0].substr(0, 22), "Initiating download...");
  bool progress_seen = false;
  for (auto& s : j.statuses) progress_seen |= s.find(" of 3.0MB ") != std::string::npos;
  EXPECT_TRUE(progress_seen);
}

TEST_F(DownloadJobNginxTest, NotFoundRemovesTheErrorPageAndCanStartAgain) {
  Job j(nginx_.Url("/late.bin"), dir_.File("late.bin"));
  j.job.StartDownload();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download not found.");
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_EQ(j.job.ActionCaption(), "Download");
  EXPECT_FALSE(testing::FileExists(dir_.File("late.bin")));
  EXPECT_FALSE(j.job.IconShown());

  WriteFile(nginx_.Root() + "/late.bin", "now here");
  j.job.ActionClick();  // start mode: starts again
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download Complete.");
  EXPECT_EQ(ReadFile(dir_.File("late.bin")), "now here");
}

TEST_F(DownloadJobNginxTest, OtherStatusesFail) {
  Job j(nginx_.Url("/fail"), dir_.File("fail.html"));
  j.job.StartDownload();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download failed: 500 Internal Server Error");
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_FALSE(testing::FileExists(dir_.File("fail.html")));

  // A redirection to another scheme is not followed: the 302 is the answer.
  Job moved(nginx_.Url("/moved"), dir_.File("moved"));
  moved.job.StartDownload();
  ASSERT_TRUE(moved.RunToEnd());
  EXPECT_EQ(moved.job.Status(), "Download failed: 302 Moved Temporarily");
  EXPECT_NE(moved.job.Color(), clDownloadComplete);
}

TEST_F(DownloadJobNginxTest, DestroyedDuringTransferClosesTheFile) {
  auto j = std::make_unique<Job>(nginx_.Url("/slow/big.bin"), dir_.File("gone.bin"));
  j->job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return j->job.Status().find(" of ") != std::string::npos; }));
  EXPECT_TRUE(FileOpenInProcess(dir_.File("gone.bin.part")));
  j.reset();
  // The writer thread closes it after the block it may be writing.
  EXPECT_TRUE(RunUntil([&] { return !FileOpenInProcess(dir_.File("gone.bin.part")); }));
  EXPECT_FALSE(testing::FileExists(dir_.File("gone.bin")));
  testing::RunFor(100);  // nothing of the destroyed job runs any more
}

TEST(DownloadJobHttpTest, CancelAndPause) {
  testing::TempDir dir;
  testing::ScriptedServer server([](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
    c.ReadToEnd(10000);  // until the client goes
  });
  Job j("http://127.0.0.1:" + server.PortText() + "/slow", dir.File("slow.bin"));
  j.job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return j.job.Status().find(" of ") != std::string::npos; }));
  EXPECT_TRUE(j.job.PauseVisible());
  const std::string progress = j.job.Status();
  j.job.PauseClick();
  EXPECT_EQ(j.job.PauseCaption(), "Resume");
  EXPECT_EQ(j.job.Status(), "Paused.");
  j.job.PauseClick();
  EXPECT_EQ(j.job.PauseCaption(), "Pause");
  EXPECT_EQ(j.job.Status(), progress);  // the progress text returns
  j.job.ActionClick();  // cancel mode: cancels
  EXPECT_EQ(j.job.Status(), "Download Cancelled.");
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_EQ(j.job.Color(), clDownloadCancelled);
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download Canceled.");  // the client's completion comes last
  // Without a validator the part cannot be continued: nothing stays.
  EXPECT_FALSE(testing::FileExists(dir.File("slow.bin")));
  EXPECT_FALSE(testing::FileExists(dir.File("slow.bin.part")));
}

TEST(DownloadJobHttpTest, ShortBodyUnknownLengthAndBrokenConnection) {
  testing::TempDir dir;
  testing::ScriptedServer short_body([](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b'));
  });
  Job s("http://127.0.0.1:" + short_body.PortText() + "/s", dir.File("s.bin"));
  s.job.StartDownload();
  ASSERT_TRUE(s.RunToEnd());
  EXPECT_EQ(s.job.Status(), "Download incomplete.");
  EXPECT_EQ(s.job.ActionMode(), amStart);
  EXPECT_FALSE(testing::FileExists(dir.File("s.bin")));

  testing::ScriptedServer no_length([](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\n\r\n" + std::string(512000, 'c'));
  });
  Job u("http://127.0.0.1:" + no_length.PortText() + "/u", dir.File("u.bin"));
  u.job.StartDownload();
  ASSERT_TRUE(u.RunToEnd());
  EXPECT_EQ(u.job.Status(), "Download Complete.");
  EXPECT_EQ(ReadFile(dir.File("u.bin")).size(), 512000u);
  bool unknown = false;
  for (auto& t : u.statuses) unknown |= t.find(" of unknown size ") != std::string::npos;
  EXPECT_TRUE(unknown);

  testing::ScriptedServer reset([](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'd'));
    c.Reset();
  });
  Job r("http://127.0.0.1:" + reset.PortText() + "/r", dir.File("r.bin"));
  r.job.StartDownload();
  ASSERT_TRUE(r.RunToEnd());
  EXPECT_EQ(r.job.Status().substr(0, 17), "Download failed: ") << r.job.Status();
  EXPECT_EQ(r.job.ActionMode(), amStart);

  // Nobody listens: the connection fails, no empty file stays behind.
  Job refused("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x", dir.File("refused.bin"));
  refused.job.StartDownload();
  ASSERT_TRUE(refused.RunToEnd());
  EXPECT_EQ(refused.job.Status().substr(0, 17), "Download failed: ") << refused.job.Status();
  EXPECT_FALSE(testing::FileExists(dir.File("refused.bin")));
}

// ---- Progress lines and the clock -----------------------------------------------------

// Rates and remaining time come from the job's clock, whatever its values (a
// monotonic clock counts from an arbitrary start and never wraps at
// midnight); a new progress line comes at most once a second.
TEST(DownloadJobClockTest, ProgressLinesFollowTheClockOnceASecond) {
  testing::TempDir dir;
  std::promise<void> more, last;
  std::shared_future<void> more_sent = more.get_future().share(), last_sent = last.get_future().share();
  testing::ScriptedServer server([more_sent, last_sent](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'a'));
    more_sent.wait_for(std::chrono::seconds(10));
    c.Send(std::string(250, 'b'));
    last_sent.wait_for(std::chrono::seconds(10));
    c.Send(std::string(250, 'c'));
  });
  // Ten days and 23:59:55 after the clock's start: the transfer crosses a
  // day's end.
  int64_t now = 10 * 86'400'000LL + 86'395'000LL;
  THttpCli* http = nullptr;
  Job j("http://127.0.0.1:" + server.PortText() + "/f", dir.File("f.bin"));
  j.job.SetClockForTesting([&] { return now; });
  j.job.OnHttpClientCreated = [&](TDownloadJob*, THttpCli* c) { http = c; };
  j.job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return http && http->RcvdCount() == 500; }));
  const std::string first = j.job.Status();
  EXPECT_NE(first.find(" of "), std::string::npos) << first;

  now += 900;  // within the second: no new line
  more.set_value();
  ASSERT_TRUE(RunUntil([&] { return http->RcvdCount() == 750; }));
  EXPECT_EQ(j.job.Status(), first);

  now += 9'100;  // ten seconds after the data began
  last.set_value();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download Complete.");
  ASSERT_GE(j.statuses.size(), 2u);
  const std::string line = j.statuses[j.statuses.size() - 2];
  bool matches = false;
  for (int r = 751; r <= 1000 && !matches; ++r) matches = line == ProgressText(1000, r, 10, r).text;
  EXPECT_TRUE(matches) << line;
}

// ---- FTP against vsftpd --------------------------------------------------------------

class DownloadJobVsftpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ftp_.Start()) << "vsftpd could not be started: " << ftp_.Failure();
    std::filesystem::create_directories(ftp_.File("pub/tools"));
    WriteFile(ftp_.File("pub/tools/setup.bin"), Pattern(2 * 1024 * 1024 + 5));
  }
  std::string Url(const std::string& path) {
    return std::string("ftp://") + testing::VsftpdServer::kUser + ":" + testing::VsftpdServer::kPassword +
           "@127.0.0.1:" + ftp_.PortText() + "/" + path;
  }
  testing::VsftpdServer ftp_;
  testing::TempDir dir_;
};

TEST_F(DownloadJobVsftpdTest, CompleteDownloadWalksTheSteps) {
  Job j(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  j.job.StartDownload();
  EXPECT_EQ(j.job.Status(), "Connecting to server...");
  EXPECT_TRUE(j.job.ActionEnabled());  // a cancel works from the start
  EXPECT_FALSE(j.job.PauseVisible());
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_TRUE(j.Seen("Session Connected."));
  EXPECT_EQ(j.job.Status(), "Completed.");
  EXPECT_EQ(j.job.Color(), clDownloadComplete);
  EXPECT_EQ(j.job.ActionMode(), amOpen);
  EXPECT_TRUE(j.job.IconShown());
  EXPECT_TRUE(j.answer.asked.empty());
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), Pattern(2 * 1024 * 1024 + 5));
}

TEST_F(DownloadJobVsftpdTest, ShorterLocalFileAsksAndYesContinues) {
  std::string whole = Pattern(2 * 1024 * 1024 + 5);
  // The local part differs from the server's bytes, so continuing shows.
  WriteFile(dir_.File("setup.bin.part"), std::string(1000000, 'L'));
  Job yes(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  yes.answer.yes = true;
  yes.job.StartDownload();
  ASSERT_TRUE(yes.RunToEnd());
  ASSERT_EQ(yes.answer.asked.size(), 1u);
  EXPECT_EQ(yes.answer.asked[0], kResumeQuestion);
  EXPECT_EQ(yes.job.Status(), "Completed.");
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), std::string(1000000, 'L') + whole.substr(1000000));

  WriteFile(dir_.File("setup.bin.part"), std::string(1000000, 'L'));
  Job no(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  no.job.StartDownload();
  ASSERT_TRUE(no.RunToEnd());
  EXPECT_EQ(no.answer.asked.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), whole);

  // As large as the remote file: fetched again without a question.
  WriteFile(dir_.File("setup.bin.part"), std::string(whole.size(), 'L'));
  Job same(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  same.job.StartDownload();
  ASSERT_TRUE(same.RunToEnd());
  EXPECT_TRUE(same.answer.asked.empty());
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), whole);
  EXPECT_FALSE(testing::FileExists(dir_.File("setup.bin.part")));

  // A NAME left by an earlier version is never continued.
  WriteFile(dir_.File("setup.bin"), std::string(1000, 'L'));
  Job old(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  old.answer.yes = true;
  old.job.StartDownload();
  ASSERT_TRUE(old.RunToEnd());
  EXPECT_TRUE(old.answer.asked.empty());
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), whole);
}

// The question runs the event loop in the program; a row removed meanwhile
// takes its job along, which must not be touched afterwards.
TEST_F(DownloadJobVsftpdTest, JobDestroyedWhileTheQuestionIsOpen) {
  struct Destroyer : TResumeQuestion {
    std::unique_ptr<TDownloadJob>* owner = nullptr;
    bool AskResume(const std::string&) override {
      owner->reset();
      return true;
    }
  } destroyer;
  WriteFile(dir_.File("setup.bin.part"), std::string(1000, 'L'));
  auto job = std::make_unique<TDownloadJob>(&destroyer);
  destroyer.owner = &job;
  job->SetURL(Url("pub/tools/setup.bin"));
  job->SetLocalFilename(dir_.File("setup.bin"));
  job->StartDownload();
  ASSERT_TRUE(RunUntil([&] { return job == nullptr; }));
  testing::RunFor(200);
  EXPECT_EQ(ReadFile(dir_.File("setup.bin.part")), std::string(1000, 'L'));
}

// A continued download's rate counts the bytes of this transfer only, not
// the part that was on disk already.
TEST_F(DownloadJobVsftpdTest, ContinuedDownloadRatesOnlyTheNewBytes) {
  WriteFile(dir_.File("setup.bin"), std::string(1000000, 'L'));
  Job j(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  j.answer.yes = true;
  int64_t now = 5'000'000;
  j.job.SetClockForTesting([&] { return now; });
  std::vector<int64_t> counts;
  j.job.OnFtpClientCreated = [&](TDownloadJob*, TFtpClient* ftp) {
    auto job_progress = ftp->OnProgress;
    ftp->OnProgress = [&, job_progress](TCustomFtpCli* c, int64_t count, bool& abort) {
      if (counts.empty()) now += 10'000;  // the first data comes ten seconds after the start
      counts.push_back(count);
      job_progress(c, count, abort);
    };
  };
  j.job.StartDownload();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Completed.");
  ASSERT_FALSE(counts.empty());
  const double size = 2 * 1024 * 1024 + 5;
  const auto received = static_cast<double>(counts[0]);
  const std::string want = ProgressText(size, received, 10, received - 1000000).text;
  EXPECT_TRUE(j.Seen(want)) << want;
}

TEST_F(DownloadJobVsftpdTest, FailuresGoToStartMode) {
  Job missing(Url("pub/tools/none.bin"), dir_.File("none.bin"));
  missing.job.StartDownload();
  ASSERT_TRUE(missing.RunToEnd());
  EXPECT_EQ(missing.job.Status().substr(0, 9), "Status = ") << missing.job.Status();
  EXPECT_EQ(missing.job.ActionMode(), amStart);
  EXPECT_TRUE(missing.job.ActionEnabled());

  std::string bad_login = "ftp://anonymous:wrong@127.0.0.1:" + ftp_.PortText() + "/pub/tools/setup.bin";
  Job login(bad_login, dir_.File("login.bin"));
  login.job.StartDownload();
  ASSERT_TRUE(login.RunToEnd());
  EXPECT_EQ(login.job.Status(), "Could not connect or log in.");
  EXPECT_EQ(login.job.ActionMode(), amStart);
}

TEST(DownloadJobFtpTest, CancelDuringTransferEndsCancelledAndPink) {
  testing::TempDir dir;
  // A server that never finishes sending: cancel ends it.
  testing::VsftpdServer ftp;
  ASSERT_TRUE(ftp.Start()) << "vsftpd could not be started: " << ftp.Failure();
  WriteFile(ftp.File("pub/huge.bin"), std::string(50 * 1024 * 1024, 'h'));
  Job j(std::string("ftp://anonymous:") + testing::VsftpdServer::kPassword + "@127.0.0.1:" + ftp.PortText() +
            "/pub/huge.bin",
        dir.File("huge.bin"));
  j.job.StartDownload();
  ASSERT_TRUE(RunUntil([&] { return j.job.Status().find(" of ") != std::string::npos; }));
  j.job.PauseClick();  // holds the data so the transfer cannot finish first
  j.job.ActionClick();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Download cancelled.");
  EXPECT_EQ(j.job.Color(), clDownloadCancelled);
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_FALSE(FileOpenInProcess(dir.File("huge.bin")));
}

}  // namespace
}  // namespace quillon
