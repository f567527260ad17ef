// quillon-get's exit status and messages, running the built program against
// scripted servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256_hasher.h"
#include "base/version.h"
#include "download/file_name_rule.h"

#include "tests/support/ftp_script.h"
#include "tests/support/loopback.h"
#include "tests/support/pattern.h"
#include "tests/support/quillon_get_run.h"
#include "tests/support/range_source.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace quillon {
namespace {

using testing::Outcome;
using testing::QuillonGet;
using testing::ReadFile;

TEST_F(QuillonGet, ShortBodyRefusedConnectionAndUsage) {
  testing::ScriptedServer server(testing::AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 's')));
  Outcome o = Run("http://127.0.0.1:" + server.PortText() + "/short " + Target());
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.err, "quillon-get: Download incomplete.\n");
  EXPECT_FALSE(testing::FileExists(Target()));

  const std::string closed = std::to_string(testing::ClosedPort());
  o = Run("http://127.0.0.1:" + closed + "/ " + Target());
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.err, "quillon-get: Download failed: connection refused (127.0.0.1 port " + closed + ")\n");

  // A URL that cannot be used ends with its reason, never as "not found".
  o = Run("http://127.0.0.1:nosuchservice/x " + Target());
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quillon-get: Download failed: can't connect: ")) << o.err;

  o = Run("gopher://127.0.0.1/x " + Target());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillon-get: Unsupported protocol.\n");
}

// Each class of failure has its exit status, for a script to act on.
TEST_F(QuillonGet, ExitStatusOfEachClassOfFailure) {
  auto answer = [](std::string response) {
    return [response](testing::ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      c.Send(response);
    };
  };
  const std::string body = "twenty bytes of body";
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n" + body;
  // An FTP server whose passive data port nobody listens on.
  auto no_data_port = [](testing::ScriptedConnection& c) {
    const uint16_t closed = testing::ClosedPort();
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(closed / 256) + "," +
                             std::to_string(closed % 256) + ")\r\n";
    c.Send("220 ready\r\n");
    for (std::string line; !(line = c.ReadUntil("\r\n")).empty();) {
      const std::string verb = line.substr(0, 4);
      c.Send(verb == "USER" ? "331 ok\r\n" : verb == "PASS" ? "230 ok\r\n" : verb == "TYPE" ? "200 ok\r\n"
             : verb == "SIZE" ? "213 20\r\n" : verb == "PASV" ? pasv : verb == "RETR" ? "150 here\r\n"
             : verb == "QUIT" ? "221 bye\r\n" : "502 no\r\n");
    }
  };
  struct Case {
    std::string name;
    testing::ScriptedServer::Script script;
    std::string options;  // may begin with the URL's scheme; {port}: the server's
    int status;
    std::string said = "";  // in the output or the error
  } cases[] = {
      {"whole file", answer(ok), "", 0},
      {"piece hashes and connections", answer(ok), "--connections 16 --size 20 --piece-sha256 {pieces}", 0},
      {"unsupported scheme", nullptr, "gopher", 1},
      {"destination folder is a file", answer(ok), "into-file", 3},
      {"refused", nullptr, "", 4},
      {"reset", [](testing::ScriptedConnection& c) { c.ReadUntil("\r\n\r\n"); c.Reset(); }, "", 4},
      {"short body", answer("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort"), "", 4},
      {"silence", [](testing::ScriptedConnection& c) { c.ReadToEnd(); }, "--timeout 1", 4},
      {"401", answer("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"), "", 6},
      {"407", answer("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), "", 6},
      {"not an HTTP answer", answer("SSH-2.0-OpenSSH\r\n\r\n"), "", 7},
      {"too many redirects", answer("HTTP/1.0 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"), "", 7},
      {"404", answer("HTTP/1.0 404 Not Found\r\n\r\n"), "", 8},
      {"503", answer("HTTP/1.0 503 Service Unavailable\r\n\r\n"), "", 8},
      {"size", answer(ok), "--size 21", 9},
      {"sha256", answer(ok), "--sha256 " + std::string(64, '0'), 9,
       "the file is not the one given on the command line (SHA-256 mismatch)."},
      {"ftp login refused",
       [](testing::ScriptedConnection& c) { ServeFtpFile(c, {.content = "x", .user_reply = "530 Login incorrect."}); },
       "ftp", 6},
      {"ftp no such file",
       [](testing::ScriptedConnection& c) { ServeFtpFile(c, {.content = "x", .retr_reply = "550 No such file."}); },
       "ftp", 8},
      {"ftp data connection refused", no_data_port, "ftp --passive --retries 1 --retry-wait 0", 4,
       "Retrying in 0 s (attempt 1 of 1): cannot open the data connection: connection refused\n"},
      {"407 to CONNECT", answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
       "https --proxy http://127.0.0.1:{port}", 6},
      {"dead SOCKS proxy", nullptr, "--socks 127.0.0.1:{port}", 4, "(SOCKS proxy 127.0.0.1 port {port})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ScriptedServer> server;
    uint16_t port = testing::ClosedPort();
    if (c.script) {
      server = std::make_unique<testing::ScriptedServer>(c.script);
      port = server->port();
    }
    std::string target = Target(), options = c.options, said = c.said, scheme = "http";
    for (std::string* text : {&options, &said})
      for (size_t at; (at = text->find("{port}")) != std::string::npos;) text->replace(at, 6, std::to_string(port));
    if (const size_t at = options.find("{pieces}"); at != std::string::npos) {
      testing::WriteFile(dir_.File("p.txt"), "1048576\n" + TSha256Hasher::HexOf(body));
      options.replace(at, 8, dir_.File("p.txt"));
    }
    if (const std::string first = options.substr(0, options.find(' '));
        first == "gopher" || first == "ftp" || first == "https") {
      scheme = first;
      options.erase(0, first.size());
    } else if (options == "into-file") {
      testing::WriteFile(dir_.File("a-file"), "");
      target = dir_.File("a-file/target");
      options.clear();
    }
    std::remove(Target().c_str());
    Outcome o = Run(options + " " + scheme + "://127.0.0.1:" + std::to_string(port) + "/f.bin " + target);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(testing::FileExists(target), c.status == 0);
    EXPECT_NE((o.out + o.err).find(said), std::string::npos) << o.out << o.err;
  }
}

// Piped output: "Initiating download..." once however many header lines
// come, and the outcome names the file.
TEST_F(QuillonGet, PipedOutputIsQuietAndNamesTheFile) {
  std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n";
  for (int i = 0; i < 998; ++i) header += "X-Line: " + std::to_string(i) + "\r\n";
  testing::ScriptedServer server(testing::AnswerWith(header + "\r\nhello"));
  Outcome o = Run("http://127.0.0.1:" + server.PortText() + "/f " + Target());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Initiating download...\n")) << o.out;
  EXPECT_TRUE(o.out.ends_with("\nDownload Complete.\nSaved " + Target() + " (5 bytes)\n")) << o.out;
  EXPECT_LE(std::count(o.out.begin(), o.out.end(), '\n'), 4) << o.out;
}

// Without FILE the file goes into the current folder under the URL's file
// name; a URL that names none saves as "download".
TEST_F(QuillonGet, UrlWithoutFileSavesInTheCurrentFolder) {
  testing::ScriptedServer server(testing::AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  const std::string url = "http://127.0.0.1:" + server.PortText();
  Outcome o = Run(url + "/dir/notes%20v2.txt?x=1", "cd " + dir_.path() + " && ");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(dir_.File("notes v2.txt")), "hello");

  o = Run(url + "/", "cd " + dir_.path() + " && ");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(dir_.File("download")), "hello");
}

// A host name in any script is named in its own script on a UTF-8
// terminal; one without an ASCII form fails before any connection.
TEST_F(QuillonGet, HostNamesInTheirOwnScript) {
  Outcome o = Run("'http://\xCC\x81" "b.example/f.bin' " + Target(), "LC_ALL=C.UTF-8 ");
  EXPECT_EQ(o.err, "quillon-get: Download failed: the host name \xCC\x81" "b.example is not valid.\n");
  EXPECT_FALSE(testing::FileExists(Target()));
}

// A command line that cannot be used: status 2, the usage on standard error
// and nothing fetched; --help and --version answer on standard output.
TEST_F(QuillonGet, CommandLineConventions) {
  const std::string folder = dir_.path();
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  const std::string pieces = dir_.File("pieces.txt");
  testing::WriteFile(pieces, "1048576\n" + std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n");
  struct Case {
    std::string args;
    std::string reason;  // the line before the usage
  } usage_errors[] = {
      {"--user bob ftp://127.0.0.1/x " + Target(), "--user needs --password"},
      {"--timeout soon " + url + "/ " + Target(), "--timeout soon: not a number of seconds (0 to 999999)"},
      {"--socks-level 7 " + url + "/ " + Target(), "--socks-level 7: not 4, 4A or 5"},
      {"--sha256 abc " + url + "/ " + Target(), "--sha256 abc: not 64 hexadecimal digits"},
      {"--size -5 " + url + "/ " + Target(), "--size -5: not a number of bytes"},
      {url + "/ --retries", "--retries needs a value"},
      {"--bogus " + url + "/ " + Target(), "unknown option --bogus"},
      {"--proxy gopher://ann:s3cret@127.0.0.1:1/ " + url + "/ " + Target(),
       "--proxy gopher://ann:***@127.0.0.1:1/: not a proxy URL"},
      {"-o " + Target() + " " + url + "/a " + Target(), "-o " + Target() + " and FILE " + Target() + ": one file only"},
      {url + "/a " + Target() + " third",
       Target() + ": not a URL (a FILE goes with one URL only; use -o FOLDER with several)"},
      {"-o " + Target() + " " + url + "/a " + url + "/b",
       Target() + ": not a folder, and several URLs cannot be saved as one file"},
      {"-i " + dir_.File("none"), "-i " + dir_.File("none") + ": No such file or directory"},
      {"--connections 0 " + url + "/ " + Target(), "--connections 0: not a number from 1 to 16"},
      {"--connections 17 " + url + "/ " + Target(), "--connections 17: not a number from 1 to 16"},
      {"--piece-sha256 " + dir_.File("none") + " " + url + "/ " + Target(),
       "--piece-sha256 " + dir_.File("none") + ": No such file or directory"},
      {"--size 1048576 --piece-sha256 " + pieces + " " + url + "/ " + Target(),
       "--piece-sha256 " + pieces + ": 2 piece hashes of 1 MiB do not fit --size 1048576"},
      {"--piece-sha256 " + pieces + " -o " + folder + " " + url + "/a " + url + "/b",
       "--piece-sha256 goes with one URL only"},
      {"--limit-rate 2X " + url + "/ " + Target(),
       "--limit-rate 2X: not a rate (bytes a second, or with K, M or G: 500K, 2M)"},
      {url + "/ --limit-rate", "--limit-rate needs a value"},
      {"-j 0 " + url + "/ " + Target(), "-j 0: not a number from 1 to 16"},
      {"-j 17 " + url + "/ " + Target(), "-j 17: not a number from 1 to 16"},
      {"-j 2 -o - " + url + "/a " + url + "/b", "-j 2 and standard output: the files go out one after another"},
  };
  for (const Case& c : usage_errors) {
    SCOPED_TRACE(c.args);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with("quillon-get: " + c.reason + "\nusage: quillon-get")) << o.err;
    EXPECT_NE(o.err.find("exit status: 0 downloaded, 1 failed (other), 2 unusable command line"), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
  for (const char* help : {"--help", "-h"}) {
    Outcome o = Run(std::string(help) + " --bogus");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("usage: quillon-get")) << o.out;
    EXPECT_EQ(o.err, "");
  }
  Outcome o = Run("--version");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string("quillon-get ") + kQuillonVersion + "\n");
}

// URLs that cannot be used are refused before anything is sent; an FTP
// server is asked for the names the URL encodes.
TEST_F(QuillonGet, RefusedUrlsAndDecodedFtpNames) {
  std::mutex mutex;
  std::vector<std::string> commands;
  testing::ScriptedServer ftp([&](testing::ScriptedConnection& c) {
    const std::vector<std::string> seen = ServeFtpFile(c, {.content = "x"});
    std::lock_guard<std::mutex> lock(mutex);
    commands.insert(commands.end(), seen.begin(), seen.end());
  });
  const std::string host = "ftp://127.0.0.1:" + ftp.PortText();
  // The reasons' words are the URL check's (net/http/url_test.cpp).
  const std::pair<std::string, std::string> refused[] = {
      {"\"$(printf '" + host + "/pub/a\\r\\nDELE important')\"", "quillon-get: URL refused: "},
      {"\"$(printf 'http://127.0.0.1:1/a\\rX-Injected: 1')\"", "quillon-get: URL refused: "},
      {host + "/pub/a%0D%0ADELE%20important", "quillon-get: URL refused: "},
      {"--mirror " + host + "/b%00 " + host + "/pub/a", "quillon-get: --mirror 1 refused: "},
      {"http://", "quillon-get: URL refused: "},
  };
  for (const auto& [args, err] : refused) {
    SCOPED_TRACE(args);
    Outcome o = Run("--passive " + args + " " + Target());
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with(err)) << o.err;
  }
  EXPECT_EQ(ftp.Accepted(), 0);
  Outcome o = Run("--passive " + host + "/my%20dir/my%20file.bin " + Target());
  EXPECT_EQ(o.status, 0) << o.err;
  std::lock_guard<std::mutex> lock(mutex);
  for (const char* line : {"CWD my dir/", "SIZE my file.bin", "RETR my file.bin"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), line), commands.end()) << line;
}

// Transfers that are not the whole file end with the status of their class
// and no FILE.
TEST_F(QuillonGet, IncompleteFtpTransfersAndSilenceFail) {
  const std::string content(300000, 'c');
  struct Case {
    testing::FtpFileScript script;
    std::string prefix;
    std::string err;
    int status;
  } cases[] = {
      {{.content = content, .send_limit = 150000}, "", "quillon-get: Download incomplete.\n", 4},
      {{.content = content, .retr_reply = "000 Completed."},
       "",
       "quillon-get: Download failed: 000 Completed.\n",
       7},
      // A file-size limit of 500 blocks of 512 bytes: the last block fails.
      {{.content = content},
       "ulimit -f 500; ",
       "quillon-get: Download failed: cannot write the file: File too large\n",
       3},
      {{.greet = false}, "", "quillon-get: Download failed: no data for 1 second.\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    testing::ScriptedServer server([&](testing::ScriptedConnection& conn) { ServeFtpFile(conn, c.script); });
    Outcome o = Run("--timeout 1 ftp://127.0.0.1:" + server.PortText() + "/f.bin " + Target(), c.prefix);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(testing::FileExists(Target()));
  }
}

// A 503 is tried again; a link that dies half-way hands the part to a mirror
// when the SHA-256 is given, and the mirror sends the whole file otherwise.
TEST_F(QuillonGet, RetriesAndMirrors) {
  const std::string whole = testing::Pattern(10000);
  int busy_answers = 0;
  testing::ScriptedServer busy([&](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send(busy_answers++ == 0 ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + whole);
  });
  Outcome o = Run("--retries 2 --retry-wait 0 http://127.0.0.1:" + busy.PortText() + "/f " + Target());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Retrying in 0 s (attempt 1 of 2): 503 Service Unavailable"), std::string::npos) << o.out;
  EXPECT_TRUE(ReadFile(Target()) == whole);
  std::remove(Target().c_str());

  TSha256Hasher hasher;
  hasher.Update(whole);
  const std::string sha256 = "--sha256 " + hasher.HexDigest() + " ";
  for (const std::string& hash : {sha256, std::string()}) {
    SCOPED_TRACE(hash);
    testing::ScriptedServer dying([&](testing::ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      c.Send("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 10000\r\n\r\n" + whole.substr(0, 5000));
    });
    std::string request;
    testing::ScriptedServer mirror([&](testing::ScriptedConnection& c) {
      request = c.ReadUntil("\r\n\r\n");
      if (request.find("\r\nRange: bytes=5000-\r\n") != std::string::npos)
        c.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5000-9999/10000\r\nContent-Length: 5000\r\n\r\n" +
               whole.substr(5000));
      else
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + whole);
    });
    const std::string second = "http://127.0.0.1:" + mirror.PortText() + "/f";
    // --user goes to the URL's server only; why it was left is a line.
    o = Run(hash + "--user bob --password pw --mirror " + second + " http://127.0.0.1:" + dying.PortText() + "/f " +
            Target());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("/f: Download incomplete.\nTrying mirror 1 of 1: " + second), std::string::npos) << o.out;
    EXPECT_EQ(request.find("Authorization:"), std::string::npos) << request;
    EXPECT_TRUE(ReadFile(Target()) == whole);
    EXPECT_EQ(request.find("Range:") != std::string::npos, !hash.empty()) << request;
    std::remove(Target().c_str());
  }
}

// Fed by several sources at once, the credentials still go to the URL's
// server alone: no mirror's request or login carries them.
TEST_F(QuillonGet, CredentialsStayWithTheUrlsServerInPieces) {
  const std::string whole = testing::Pattern(3 * 1024 * 1024);
  testing::RangeSource url, mirror;
  url.content = mirror.content = whole;
  testing::FtpFileScript script{.content = whole, .mdtm_reply = "213 20260101120000"};
  std::mutex mutex;
  std::vector<std::string> users;
  testing::ScriptedServer ftp([&](testing::ScriptedConnection& c) {
    for (const std::string& line : ServeFtpFile(c, script)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (line.starts_with("USER ")) users.push_back(line);
    }
  });
  TSha256Hasher hasher;
  hasher.Update(whole);
  Outcome o = Run("--sha256 " + hasher.HexDigest() + " --user bob --password pw --mirror " + mirror.Url() +
                  " --mirror ftp://127.0.0.1:" + ftp.PortText() + "/f.bin " + url.Url() + " " + Target());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(ReadFile(Target()) == whole);
  EXPECT_GT(url.Authorized(), 0);
  EXPECT_EQ(mirror.Authorized(), 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_FALSE(users.empty()) << "the ftp mirror served";
  for (const std::string& user : users) EXPECT_EQ(user, "USER anonymous");
}

// A folder receives the file under the name the window proposes for the URL.
TEST_F(QuillonGet, FolderTakesTheUrlsFileName) {
  testing::ScriptedServer server(testing::AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  const std::string base = "http://127.0.0.1:" + server.PortText();
  const std::pair<std::string, std::string> cases[] = {
      {"/with%20space/my%20file.pdf", "my file.pdf"},
      {"/gr%C3%BC%C3%9Fe.pdf", "gr\xC3\xBC\xC3\x9F" "e.pdf"},
      {"/guide.pdf?lang=en&x=2", "guide.pdf"},
      {"/a%2Fb", "a_b"},
      {"/dir/%2E%2E", "download"},
      {"/", "download"},
  };
  int n = 0;
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    const std::string folder = dir_.File("f" + std::to_string(n++));
    std::filesystem::create_directory(folder);
    Outcome o = Run("-q -o " + folder + " '" + base + path + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name});
    EXPECT_EQ(name, SaveFileNameFromUrl(base + path));
  }
}

// FILE is named explicitly, so it is replaced; --no-clobber refuses instead,
// before anything is fetched.
TEST_F(QuillonGet, ReplacesFileUnlessNoClobber) {
  testing::ScriptedServer server(testing::AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew"));
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/f";
  testing::WriteFile(Target(), "old");
  Outcome o = Run("--no-clobber " + url + " " + Target());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "quillon-get: " + Target() + " already exists; not replaced (--no-clobber).\n");
  EXPECT_EQ(ReadFile(Target()), "old");
  o = Run("-q " + url + " " + Target());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(Target()), "new");
}

// Several URLs (arguments, -i, -i -), a URL without a scheme and "-" for
// standard output, against one server: each file under its own name, the
// gravest status, and with "-" the body alone on standard output and no file
// left anywhere, also when a retry sends the file again from its start.
TEST_F(QuillonGet, SeveralUrlsAndStandardOutput) {
  std::mutex mutex;
  std::map<std::string, int> asked;
  testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
    const std::string request = c.ReadUntil("\r\n\r\n");
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    int n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = asked[path]++;
    }
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
    if (path == "/missing") c.Send("HTTP/1.0 404 Not Found\r\n\r\n");
    else if (path == "/same" || path == "/other") c.Send(head + (n == 0 ? "01234" : path == "/same" ? "0123456789" : "X123456789"));
    else c.Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n" + path.substr(1, 5));
  });
  const std::string host = "127.0.0.1:" + server.PortText(), url = "http://" + host;
  testing::WriteFile(dir_.File("list"), "# two files\n\n" + url + "/alpha\n  " + url + "/bravo  \n");
  const std::string tmp = dir_.File("tmp"), folder = dir_.File("cwd");
  std::filesystem::create_directory(tmp);
  const std::string sha = " --sha256 " + std::string(64, '0');
  struct Case {
    std::string args, shell = "";
    int status;
    std::vector<std::string> files;  // left in the folder, sorted
    std::string out = "";            // with "-": all of standard output
  } cases[] = {
      {url + "/alpha " + url + "/bravo", "", 0, {"alpha", "bravo"}},
      {host + "/alpha", "", 0, {"alpha"}},
      {"-i " + dir_.File("list"), "", 0, {"alpha", "bravo"}},
      {"-i - " + url + "/bravo", "echo " + url + "/alpha | ", 0, {"alpha", "bravo"}},
      {url + "/alpha " + url + "/missing http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/c", "", 4, {"alpha"}},
      {url + "/alpha -", "", 0, {}, "alpha"},
      {"-o - " + url + "/alpha " + url + "/bravo", "", 0, {}, "alphabravo"},
      {sha + " " + url + "/alpha -", "", 9, {}, ""},
      {"--retries 1 --retry-wait 0 " + url + "/same -", "", 0, {}, "0123456789"},
      {"--retries 1 --retry-wait 0 " + url + "/other -", "", 9, {}, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    Outcome o = Run(c.args, "cd " + folder + " && " + c.shell + "TMPDIR=" + tmp + " ");
    EXPECT_EQ(o.status, c.status) << o.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    for (const std::string& name : files) EXPECT_EQ(ReadFile(folder + "/" + name), name);
    if (c.files.empty()) {
      EXPECT_EQ(o.out, c.out);
    } else {
      EXPECT_NE(o.out.find("Saved ./alpha (5 bytes)\n"), std::string::npos) << o.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// A download cut short leaves a part that the same command continues.
TEST_F(QuillonGet, ContinuesAPartByDefault) {
  const std::string whole = testing::Pattern(10000);
  std::string second;
  testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
    const std::string request = c.ReadUntil("\r\n\r\n");
    if (request.find("\r\nRange: bytes=5000-\r\n") == std::string::npos) {
      c.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10000\r\n\r\n" + whole.substr(0, 5000));
      return;
    }
    second = request;
    c.Send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 5000-9999/10000\r\n"
           "Content-Length: 5000\r\n\r\n" + whole.substr(5000));
  });
  const std::string command = "http://127.0.0.1:" + server.PortText() + "/f " + Target();
  Outcome o = Run(command);
  EXPECT_EQ(o.status, 4);
  EXPECT_TRUE(testing::FileExists(Target() + ".part"));
  o = Run(command);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Continuing the shorter local file.\n"), std::string::npos) << o.out;
  EXPECT_NE(second.find("If-Range: \"v1\""), std::string::npos) << second;
  EXPECT_TRUE(ReadFile(Target()) == whole);
}

// -j 2: two downloads at once, never more, started in the order given; the
// progress lines name their file, the limit and how many wait.
TEST_F(QuillonGet, DownloadsAtOnceInTheirOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0, most = 0, finished = 0;
  bool alone = false;
  std::vector<std::string> order;
  testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
    const std::string request = c.ReadUntil("\r\n\r\n");
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    {
      std::unique_lock<std::mutex> lock(mutex);
      order.push_back(path);
      most = std::max(most, ++in_flight);
      changed.notify_all();
      // Each answer waits for a second download, unless none is left.
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return alone || in_flight >= 2 || finished + in_flight == 6; });
      --in_flight;
      ++finished;
      changed.notify_all();
    }
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n" + path.substr(1));
  });
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
  std::filesystem::create_directory(dir_.File("six"));
  Outcome o = Run("-j 2 --limit-rate 1M -o " + dir_.File("six") + " " + url + "f1 " + url + "f2 " + url + "f3 " + url +
                  "f4 " + url + "f5 " + url + "f6");
  EXPECT_EQ(o.status, 0) << o.err;
  std::unique_lock<std::mutex> lock(mutex);  // the server's threads may still be ending
  EXPECT_EQ(most, 2);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2), (std::set<std::string>{"/f1", "/f2"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()).size(), 4u);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(ReadFile(dir_.File("six/f" + std::to_string(k))), "f" + std::to_string(k));
  // The first of the first two to receive says four wait; the last, none.
  const std::string limited = "0.0K  of 0.0K, limited to 1.0MB/sec.";
  EXPECT_TRUE(o.out.find("f1: " + limited + ", 4 queued\n") != std::string::npos ||
              o.out.find("f2: " + limited + ", 4 queued\n") != std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("f6: " + limited + "\n"), std::string::npos) << o.out;

  // Two of one name at once: the second is kept beside the first.
  alone = true;  // the answers go out without waiting for a partner
  lock.unlock();
  const std::string cwd = dir_.File("twice");
  std::filesystem::create_directory(cwd);
  o = Run("-j 2 " + url + "f1 " + url + "f1", "cd " + cwd + " && ");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(cwd + "/f1"), "f1");
  EXPECT_EQ(ReadFile(cwd + "/f1 (1)"), "f1");
}

}  // namespace
}  // namespace quillon
