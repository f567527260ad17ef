// The download job without widgets against nginx and vsftpd on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "download/progress_text.h"
#include "download/redacted_url.h"
#include "download/partial_file.h"
#include "tests/support/event_wait.h"
#include "tests/support/pattern.h"
#include "tests/support/real_servers.h"
#include "tests/support/recording_job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vsftpd_server.h"

namespace quillon {
namespace {

using namespace testing;

bool FileOpenInProcess(const std::string& path) {
  std::error_code ec;
  std::string want = std::filesystem::weakly_canonical(path, ec).string();
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == want) return true;
  }
  return false;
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
  EXPECT_EQ(ReadFile(dir_.File("x/y/big.bin")), Pattern(3 * 1024 * 1024 + 17));
  EXPECT_EQ(j.job.Role(), TRowRole::kFinished);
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
  EXPECT_EQ(j.job.FailureKind(), TFailureKind::kServerError);
  EXPECT_EQ(j.job.Role(), TRowRole::kFailed);
  EXPECT_EQ(j.job.Position(), 0);
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_EQ(j.job.ActionCaption(), "Download");
  EXPECT_FALSE(testing::FileExists(dir_.File("late.bin")));
  EXPECT_FALSE(j.job.IconShown());

  WriteFile(nginx_.Root() + "/late.bin", "now here");
  j.job.ActionClick();  // start mode: starts again
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Outcome(), TJobOutcome::kComplete);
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
  EXPECT_NE(moved.job.Role(), TRowRole::kFinished);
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
  // setup.bin.part holding `bytes`, recorded as a part of setup.bin as the
  // server describes it now (SIZE and MDTM), so that it is continued.
  void WriteSetupPart(const std::string& bytes) {
    WriteFile(dir_.File("setup.bin.part"), bytes);
    ASSERT_TRUE(WritePartInfo(dir_.File("setup.bin.part"),
                              TPartInfo{RedactedUrl(Url("pub/tools/setup.bin")), 2 * 1024 * 1024 + 5,
                                        ftp_.Mdtm("pub/tools/setup.bin")}));
  }
  testing::VsftpdServer ftp_;
  testing::TempDir dir_;
};

// Servers listening on IPv6 only, named by their literal: nginx, and vsftpd
// with the extended data commands in both directions.
TEST(DownloadJobIPv6Test, LiteralAddressesOfIPv6OnlyServers) {
  testing::TempDir dir;
  testing::NginxServer nginx;
  nginx.ListenOnIPv6();
  WriteFile(nginx.Root() + "/big.bin", Pattern(1024 * 1024 + 3));
  ASSERT_TRUE(nginx.Start()) << nginx.Failure();
  testing::VsftpdServer ftp;
  ftp.ListenOnIPv6();
  ASSERT_TRUE(ftp.Start()) << ftp.Failure();
  WriteFile(ftp.File("pub/setup.bin"), Pattern(700000));
  const std::string ftp_url = std::string("ftp://") + testing::VsftpdServer::kUser + ":" +
                              testing::VsftpdServer::kPassword + "@[::1]:" + ftp.PortText() + "/pub/setup.bin";
  struct {
    std::string url, file, status, want;
    bool passive;
  } cases[] = {
      {nginx.Url("/big.bin"), "big.bin", "Download Complete.", Pattern(1024 * 1024 + 3), true},
      {ftp_url, "passive.bin", "Completed.", Pattern(700000), true},
      {ftp_url, "active.bin", "Completed.", Pattern(700000), false},
  };
  std::string commands;
  for (const auto& c : cases) {
    Job j(c.url, dir.File(c.file));
    j.job.OnFtpClientCreated = [&](TDownloadJob*, TFtpClient* ftp) {
      ftp->SetPassive(c.passive);
      ftp->OnCommand = [&](TCustomFtpCli*, std::string& cmd) { commands += cmd.substr(0, 4) + " "; };
    };
    j.job.StartDownload();
    ASSERT_TRUE(j.RunToEnd()) << c.url;
    EXPECT_EQ(j.job.Status(), c.status) << c.url;
    EXPECT_TRUE(ReadFile(dir.File(c.file)) == c.want) << c.url;
  }
  EXPECT_NE(commands.find("EPSV RETR"), std::string::npos) << commands;
  EXPECT_NE(commands.find("EPRT RETR"), std::string::npos) << commands;
}

TEST_F(DownloadJobVsftpdTest, CompleteDownloadWalksTheSteps) {
  Job j(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  j.job.StartDownload();
  EXPECT_EQ(j.job.Status(), "Connecting to server...");
  EXPECT_TRUE(j.job.ActionEnabled());  // a cancel works from the start
  EXPECT_FALSE(j.job.PauseVisible());
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_TRUE(j.Seen("Session Connected."));
  EXPECT_EQ(j.job.Role(), TRowRole::kFinished);
  EXPECT_EQ(j.job.ActionMode(), amOpen);
  EXPECT_TRUE(j.job.IconShown());
  EXPECT_TRUE(j.answer.asked.empty());
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), Pattern(2 * 1024 * 1024 + 5));
}

// Two sessions fetch the file's pieces with REST and RETR; the server's
// reply to a transfer cut at a piece's end leaves its session for the next.
TEST_F(DownloadJobVsftpdTest, PiecesOverTwoSessions) {
  Job j(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  j.job.SetConnectionsPerHost(2);
  std::string commands;
  j.job.OnFtpClientCreated = [&](TDownloadJob*, TFtpClient* ftp) {
    ftp->OnCommand = [&](TCustomFtpCli*, std::string& cmd) { commands += cmd.substr(0, cmd.find(' ')) + " "; };
  };
  j.job.StartDownload();
  ASSERT_TRUE(j.RunToEnd());
  EXPECT_EQ(j.job.Status(), "Completed.");
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), Pattern(2 * 1024 * 1024 + 5));
  auto count = [&](const std::string& word) {
    size_t n = 0;
    for (size_t at = 0; (at = commands.find(word, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("USER "), 2u) << commands;
  EXPECT_EQ(count("RETR "), 3u) << commands;
  EXPECT_EQ(count("REST "), 2u) << commands;
}

TEST_F(DownloadJobVsftpdTest, ShorterLocalFileAsksAndYesContinues) {
  std::string whole = Pattern(2 * 1024 * 1024 + 5);
  // The local part differs from the server's bytes, so continuing shows.
  WriteSetupPart(std::string(1000000, 'L'));
  Job yes(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  yes.answer.yes = true;
  yes.job.StartDownload();
  ASSERT_TRUE(yes.RunToEnd());
  ASSERT_EQ(yes.answer.asked.size(), 1u);
  EXPECT_EQ(yes.answer.asked[0], kResumeQuestion);
  EXPECT_EQ(yes.job.Outcome(), TJobOutcome::kComplete);
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), std::string(1000000, 'L') + whole.substr(1000000));

  WriteSetupPart(std::string(1000000, 'L'));
  Job no(Url("pub/tools/setup.bin"), dir_.File("setup.bin"));
  no.job.StartDownload();
  ASSERT_TRUE(no.RunToEnd());
  EXPECT_EQ(no.answer.asked.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.File("setup.bin")), whole);

  // As large as the remote file: fetched again without a question.
  WriteSetupPart(std::string(whole.size(), 'L'));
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
  WriteSetupPart(std::string(1000, 'L'));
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
  EXPECT_EQ(j.job.Outcome(), TJobOutcome::kComplete);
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
  EXPECT_EQ(missing.job.Status().substr(0, 21), "Download failed: 550 ") << missing.job.Status();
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
  EXPECT_EQ(j.job.Outcome(), TJobOutcome::kCancelled);
  EXPECT_EQ(j.job.Role(), TRowRole::kFailed);
  EXPECT_EQ(j.job.ActionMode(), amStart);
  EXPECT_FALSE(FileOpenInProcess(dir.File("huge.bin")));
}

}  // namespace
}  // namespace quillon
