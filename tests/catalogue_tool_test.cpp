// The publisher's tool, run as a program: append, extract and dump; keys,
// signed builds, signing and verifying.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace quillon {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct TRun {
  int status;
  std::string out;
  std::string err;
};

std::string BinaryDir() {
  const char* bin = std::getenv("QUILLON_BINARY_DIR");
  EXPECT_NE(bin, nullptr) << "QUILLON_BINARY_DIR is not set";
  return bin ? bin : ".";
}

// Runs quillon-catalogue (the built one unless `tool` names a copy) with the
// arguments (already shell-quoted as needed).
TRun RunTool(const TempDir& dir, const std::string& args, std::string tool = "") {
  if (tool.empty()) tool = BinaryDir() + "/tools/quillon-catalogue";
  const std::string cmd =
      "'" + tool + "' " + args + " >'" + dir.File("stdout") + "' 2>'" + dir.File("stderr") + "'";
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(dir.File("stdout")), ReadFile(dir.File("stderr"))};
}

const char kCatalogue[] =
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<Root><Interface_Information>x</Interface_Information></Root>";
const char kDump[] =
    "declaration version=1.0 encoding=windows-1252 detected=0 utf8=0\n"
    "0:Root\n"
    "  0:Interface_Information = x\n";

// "prog" holding program, and "c.xml" the catalogue, in dir.
void WriteProgramAndCatalogue(TempDir& dir, const std::string& program) {
  WriteFile(dir.File("prog"), program);
  WriteFile(dir.File("c.xml"), kCatalogue);
}

TEST(CatalogueTool, DumpOfAPlainFile) {
  TempDir dir;
  WriteFile(dir.File("c.xml"), kCatalogue);
  TRun r = RunTool(dir, "dump '" + dir.File("c.xml") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDump);
  EXPECT_EQ(r.err, "");
}

TEST(CatalogueTool, AppendExtractDumpAndRefusals) {
  TempDir dir;
  const std::string program = "\x7f" "ELF host bytes <Root><B/></Root>";
  WriteProgramAndCatalogue(dir, program);
  TRun r = RunTool(dir, "append '" + dir.File("prog") + "' '" + dir.File("c.xml") + "' -o '" + dir.File("out") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = ReadFile(dir.File("out"));
  EXPECT_EQ(out.substr(0, program.size()), program);
  EXPECT_EQ(out.size(), program.size() + sizeof(kCatalogue) - 1 + 16);

  // The dump reads the appended block only, not the host bytes or the trailer.
  r = RunTool(dir, "dump '" + dir.File("out") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kDump);

  r = RunTool(dir, "extract '" + dir.File("out") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCatalogue);

  // A program that already carries a trailer is refused.
  r = RunTool(dir, "append '" + dir.File("out") + "' '" + dir.File("c.xml") + "' -o '" + dir.File("out2") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_FALSE(testing::FileExists(dir.File("out2")));

  // A file without trailer cannot be extracted.
  r = RunTool(dir, "extract '" + dir.File("prog") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir.File("prog") + " carries no appended catalogue: extract reads a program file that append "
                   "wrote (a catalogue file is read as it is, with check or dump)\n");
}

// An output that is one of the inputs is refused and left as it was; an
// output written is complete and nothing else stays in its folder.
TEST(CatalogueTool, OutputNeverDestroysAnInput) {
  TempDir dir;
  const std::string program = "\x7f" "ELF host bytes";
  WriteProgramAndCatalogue(dir, program);
  ASSERT_EQ(::link(dir.File("prog").c_str(), dir.File("alias").c_str()), 0);
  const std::string append = "append '" + dir.File("prog") + "' '" + dir.File("c.xml") + "' -o ";
  for (const char* output : {"prog", "c.xml", "alias"}) {
    SCOPED_TRACE(output);
    TRun r = RunTool(dir, append + "'" + dir.File(output) + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" is the same file as "), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(dir.File("prog")), program);
  EXPECT_EQ(ReadFile(dir.File("c.xml")), kCatalogue);

  // An existing output is replaced only by a whole result.
  WriteFile(dir.File("out"), "old");
  TRun r = RunTool(dir, "append '" + dir.File("prog") + "' '" + dir.File("missing.xml") + "' -o '" + dir.File("out") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir.File("out")), "old");
  r = RunTool(dir, append + "'" + dir.File("out") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("out")).size(), program.size() + sizeof(kCatalogue) - 1 + 16);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 6);  // prog, alias, c.xml, out, stdout, stderr
}

// Without a PROGRAM, append starts from the base program found from the
// tool's own file: PREFIX/lib/quillon/quillon for a tool in PREFIX/bin, the
// build tree's app/quillon for the built tool; with neither it names what it
// looked for and writes nothing.
TEST(CatalogueTool, AppendWithoutProgramUsesTheBaseBesideTheTool) {
  TempDir dir;
  WriteFile(dir.File("c.xml"), kCatalogue);
  TRun r = RunTool(dir, "append '" + dir.File("c.xml") + "' -o '" + dir.File("built") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string base = ReadFile(BinaryDir() + "/app/quillon");
  EXPECT_EQ(ReadFile(dir.File("built")).substr(0, base.size()), base);

  std::filesystem::create_directories(dir.File("usr/bin"));
  std::filesystem::copy_file(BinaryDir() + "/tools/quillon-catalogue", dir.File("usr/bin/quillon-catalogue"));
  const std::string installed_tool = dir.File("usr/bin/quillon-catalogue");
  r = RunTool(dir, "append '" + dir.File("c.xml") + "' -o '" + dir.File("out") + "'", installed_tool);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no PROGRAM named and no program without a catalogue at " + dir.File("usr/lib/quillon/quillon") +
                       ": name the PROGRAM\n");
  EXPECT_FALSE(testing::FileExists(dir.File("out")));

  std::filesystem::create_directories(dir.File("usr/lib/quillon"));
  const std::string installed_base = "\x7f" "ELF installed base";
  WriteFile(dir.File("usr/lib/quillon/quillon"), installed_base);
  r = RunTool(dir, "append '" + dir.File("c.xml") + "' -o '" + dir.File("out") + "'", installed_tool);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("out")).substr(0, installed_base.size() + sizeof(kCatalogue) - 1),
            installed_base + kCatalogue);
}

TEST(CatalogueTool, ErrorsPrintOnlyTheMessage) {
  TempDir dir;
  WriteFile(dir.File("bad.xml"), "<Root><A>x</A>");
  TRun r = RunTool(dir, "dump '" + dir.File("bad.xml") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Missing close tag in element Root\n");

  r = RunTool(dir, "dump '" + dir.File("missing.xml") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot open file " + dir.File("missing.xml") + "\n");
}

TEST(CatalogueTool, SampleCatalogueDumps) {
  TempDir dir;
  TRun r = RunTool(dir, "dump '" + testing::SourceDir() + "/samples/catalogue.xml'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("declaration version=1.0 encoding=windows-1252 detected=0 utf8=0\n0:Root\n", 0), 0u);
  EXPECT_NE(r.out.find("      0:Handle_by = Internal Download\n"), std::string::npos);
}

// interface.txt with every element the builder needs.
std::string InterfaceTxt(const std::string& caption) {
  return "Window_Caption: " + caption +
         "\nTop_Paragraph: T\nNext_Button_Caption: N\nPrevious_Button_Caption: P\n"
         "Product_Prompt: Q\nFolder_to_save_to_Prompt: F\nDownload_Button_Caption: D\n"
         "Cancel_Button_Caption: C\nOpen_Button_Caption: O\n";
}

// A publisher's folder with one product whose links name their files.
void PublisherFolder(const TempDir& dir) {
  std::filesystem::create_directories(dir.File("src/01-a"));
  WriteFile(dir.File("src/interface.txt"), InterfaceTxt("W"));
  WriteFile(dir.File("src/01-a/product.txt"), "Name: A\n");
  WriteFile(dir.File("src/01-a/a.bin"), "abc");
  WriteFile(dir.File("src/01-a/links.txt"),
            "From a copy | http://127.0.0.1/a.bin | Internal Download | file:01-a/a.bin\n"
            "Given | ftp://127.0.0.1/b.bin | Internal Download | size:7 sha256:" + std::string(64, 'f') + "\n"
            "Plain | http://127.0.0.1/c.bin | Internal Download\n");
}

TEST(CatalogueTool, KeygenBuildSignVerifyAndCheck) {
  TempDir dir;
  PublisherFolder(dir);
  const std::string key = dir.File("publisher.pem");
  TRun r = RunTool(dir, "keygen -o '" + key + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 45u) << r.out;  // base64 of 32 bytes and a line break
  const std::string public_key = r.out.substr(0, 44);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = ReadFile(key);
  r = RunTool(dir, "keygen -o '" + key + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("never overwritten"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(key), pem);

  const std::string cat = dir.File("catalogue.xml");
  r = RunTool(dir, "build '" + dir.File("src") + "' -o '" + cat + "' --key '" + key + "' --serial 41");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string signed_text = ReadFile(cat);
  EXPECT_NE(signed_text.find("<Publisher_Key>" + public_key + "</Publisher_Key><Catalogue_Serial>41</Catalogue_Serial>"),
            std::string::npos);
  // "abc": its length and digest.
  EXPECT_NE(signed_text.find("<Size>3</Size><SHA256>ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad</SHA256>"),
            std::string::npos);
  EXPECT_NE(signed_text.find("<Size>7</Size><SHA256>" + std::string(64, 'f') + "</SHA256>"), std::string::npos);

  const std::string id = ReadFile(cat).substr(signed_text.find("<Catalogue_Id>") + 14, 36);  // the folder's own
  r = RunTool(dir, "verify '" + cat + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "key: " + public_key + "\nserial: 41\nid: " + id + "\nsignature: valid\nsigned by: " + public_key + "\n");

  r = RunTool(dir, "check '" + cat + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("signature: valid (serial 41)\nsource: catalogue file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  link 1: From a copy -> http://127.0.0.1/a.bin [program, verified by SHA-256]\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  link 3: Plain -> http://127.0.0.1/c.bin [program, not verified]\n"), std::string::npos);
  EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;

  // Inside a program file as well.
  WriteFile(dir.File("prog"), "\x7f" "ELF host");
  ASSERT_EQ(RunTool(dir, "append '" + dir.File("prog") + "' '" + cat + "' -o '" + dir.File("signed-prog") + "'").status, 0);
  EXPECT_EQ(RunTool(dir, "verify '" + dir.File("signed-prog") + "'").status, 0);

  // Altered after signing: not valid, and check warns.
  std::string altered = signed_text;
  altered.replace(altered.find("<Window_Caption>W<"), 18, "<Window_Caption>V<");
  WriteFile(dir.File("altered.xml"), altered);
  r = RunTool(dir, "verify '" + dir.File("altered.xml") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("signature: not valid: its signature does not match the publisher's key\n"), std::string::npos)
      << r.out;
  r = RunTool(dir, "check '" + dir.File("altered.xml") + "'");
  EXPECT_NE(r.out.find("warning: the window refuses this catalogue: This catalogue is not signed by its publisher.\n"),
            std::string::npos) << r.out;

  // sign mends it (replacing the old signature); an unsigned build verifies not.
  r = RunTool(dir, "sign '" + dir.File("altered.xml") + "' --key '" + key + "' -o '" + dir.File("resigned.xml") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunTool(dir, "verify '" + dir.File("resigned.xml") + "'").status, 0);
  ASSERT_EQ(RunTool(dir, "build '" + dir.File("src") + "' -o '" + dir.File("plain.xml") + "'").status, 0);
  r = RunTool(dir, "verify '" + dir.File("plain.xml") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "key: none\nserial: none\nid: none\nsignature: not valid: it names no Publisher_Key\nsigned by: none\n");

  // Signed by another key: the note says so; verify refuses it.
  const std::string other = dir.File("other.pem");
  ASSERT_EQ(RunTool(dir, "keygen -o '" + other + "'").status, 0);
  r = RunTool(dir, "sign '" + cat + "' --key '" + other + "' -o '" + dir.File("rotation.xml") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("note: the catalogue names another Publisher_Key"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool(dir, "verify '" + dir.File("rotation.xml") + "'").status, 1);

  // Refusals write nothing.
  WriteFile(dir.File("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\n");
  for (const std::string& args :
       {"sign '" + cat + "' --key '" + dir.File("not-a-key.pem") + "' -o '" + dir.File("x.xml") + "'",
        "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --key '" + key + "' --serial -1",
        "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --serial 5",
        "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --id acme",
        "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --key '" + key + "' --id ../acme",
        "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --key '" + key + "' --expires soon"}) {
    r = RunTool(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err, "") << args;
    EXPECT_FALSE(testing::FileExists(dir.File("x.xml"))) << args;
  }
}

// Product names in three scripts, and Greek window texts.
void Utf8PublisherFolder(const TempDir& dir) {
  std::filesystem::create_directories(dir.File("u/01-el"));
  std::filesystem::create_directories(dir.File("u/02-ru"));
  std::filesystem::create_directories(dir.File("u/03-ja"));
  WriteFile(dir.File("u/interface.txt"), InterfaceTxt("\u039B\u03AE\u03C8\u03B5\u03B9\u03C2"));
  WriteFile(dir.File("u/01-el/product.txt"), "Name: \u0395\u03C0\u03B5\u03BE\u03B5\u03C1\u03B3\u03B1\u03C3\u03C4\u03AE\u03C2 & \u03C3\u03B9\n");
  WriteFile(dir.File("u/02-ru/product.txt"), "Name: \u0420\u0435\u0434\u0430\u043A\u0442\u043E\u0440\n");
  WriteFile(dir.File("u/03-ja/product.txt"), "Name: \u30A8\u30C7\u30A3\u30BF\n");
  WriteFile(dir.File("u/03-ja/links.txt"), "\u65E5\u672C\u8A9E | http://127.0.0.1/ja.zip | Internal Download\n");
}

TEST(CatalogueTool, Utf8CatalogueBuildsChecksSignsAndVerifies) {
  TempDir dir;
  Utf8PublisherFolder(dir);
  const std::string src = "'" + dir.File("u") + "'";
  const std::string cat = dir.File("u.xml");
  TRun r = RunTool(dir, "build " + src + " -o '" + cat + "' --encoding utf-8");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFile(cat);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>", 0), 0u) << text.substr(0, 60);
  EXPECT_NE(text.find("<Program_Name>\u0420\u0435\u0434\u0430\u043A\u0442\u043E\u0440</Program_Name>"), std::string::npos);
  EXPECT_NE(text.find("&amp; \u03C3\u03B9</Program_Name>"), std::string::npos);

  const std::string listing =
      "product 1: \u0395\u03C0\u03B5\u03BE\u03B5\u03C1\u03B3\u03B1\u03C3\u03C4\u03AE\u03C2 & \u03C3\u03B9 (links: 0"
      ", screenshot: no, description: no)\n"
      "product 2: \u0420\u0435\u0434\u0430\u043A\u0442\u043E\u0440 (links: 0, screenshot: no, description: no)\n"
      "product 3: \u30A8\u30C7\u30A3\u30BF (links: 1, screenshot: no, description: no)\n"
      "  link 1: \u65E5\u672C\u8A9E -> http://127.0.0.1/ja.zip [program, not verified]\n";
  r = RunTool(dir, "check '" + cat + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("caption: \u039B\u03AE\u03C8\u03B5\u03B9\u03C2\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(listing), std::string::npos) << r.out;

  // Signed while built, and signed afterwards: both verify.
  ASSERT_EQ(RunTool(dir, "keygen -o '" + dir.File("k.pem") + "'").status, 0);
  r = RunTool(dir, "build " + src + " -o '" + dir.File("s.xml") + "' --encoding UTF-8 --key '" + dir.File("k.pem") +
                       "' --serial 7");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool(dir, "verify '" + dir.File("s.xml") + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  r = RunTool(dir, "check '" + dir.File("s.xml") + "'");
  EXPECT_NE(r.out.find("signature: valid (serial 7)\nsource: catalogue file\n" + listing), std::string::npos) << r.out;
  r = RunTool(dir, "sign '" + dir.File("s.xml") + "' --key '" + dir.File("k.pem") + "' -o '" + dir.File("later.xml") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunTool(dir, "verify '" + dir.File("later.xml") + "'").status, 0);

  // windows-1252 stays the default, and cannot hold these names; an unknown
  // encoding is refused. Neither writes a file.
  for (const std::string& args : {std::string("build ") + src + " -o '" + dir.File("x.xml") + "'",
                                  std::string("build ") + src + " -o '" + dir.File("x.xml") + "' --encoding latin9"}) {
    r = RunTool(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err, "") << args;
    EXPECT_FALSE(testing::FileExists(dir.File("x.xml"))) << args;
  }
  EXPECT_NE(r.err.find("--encoding: \"latin9\""), std::string::npos) << r.err;

  // A catalogue that declares UTF-8 but holds other bytes: a clear refusal.
  std::string broken = text;
  broken.replace(broken.find("\u30A8"), 3, "\xE9");
  WriteFile(dir.File("broken.xml"), broken);
  r = RunTool(dir, "check '" + dir.File("broken.xml") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "The catalogue is declared as UTF-8, but the text of /Root/Program_Group/Program_Name is not UTF-8 "
            "text\n");

  // A link with a line break, raw or percent-encoded, fails the check.
  for (const char* bad : {"ftp://127.0.0.1/ja.zip%0D%0ADELE%20x", "ftp://127.0.0.1/ja.zip&#13;&#10;DELE x"}) {
    std::string injected = text;
    injected.replace(injected.find("http://127.0.0.1/ja.zip"), 23, bad);
    WriteFile(dir.File("injected.xml"), injected);
    r = RunTool(dir, "check '" + dir.File("injected.xml") + "'");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "product 3 link 1: the URL holds a control character (a line break, NUL or another).\n") << bad;
  }

  // The sample in three scripts builds, and the check finds nothing to fix.
  r = RunTool(dir, "build '" + testing::SourceDir() + "/samples/utf8' -o '" + dir.File("sample.xml") +
                       "' --encoding utf-8");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool(dir, "check '" + dir.File("sample.xml") + "'");
  EXPECT_NE(r.out.find("product 3: Marrowby \u30D5\u30A9\u30F3\u30C8\u96C6 (links: 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
}

// verify names the key that signed; with --key it holds only for that key,
// which may have handed the line over to the key the catalogue names.
TEST(CatalogueTool, VerifyWithTheKeyGivenAndHandOvers) {
  TempDir dir;
  PublisherFolder(dir);
  const std::string a = RunTool(dir, "keygen -o '" + dir.File("a.pem") + "'").out.substr(0, 44);
  const std::string b = RunTool(dir, "keygen -o '" + dir.File("b.pem") + "'").out.substr(0, 44);
  WriteFile(dir.File("a.pub"), a + "\n");
  ASSERT_EQ(RunTool(dir, "build '" + dir.File("src") + "' -o '" + dir.File("a.xml") + "' --key '" + dir.File("a.pem") +
                             "' --serial 5 --id acme --expires 30")
                .status,
            0);
  // The same catalogue signed by b names a: a hand-over from b to a.
  ASSERT_EQ(RunTool(dir, "sign '" + dir.File("a.xml") + "' --key '" + dir.File("b.pem") + "' -o '" +
                             dir.File("handover.xml") + "'")
                .status,
            0);
  const std::string handed = "signed by: " + b + " (a hand-over to the key it names)\n";
  struct Case {
    std::string args;
    int status;
    std::string tail;  // the last lines of the output
  } cases[] = {
      {"a.xml", 0, "signature: valid\nsigned by: " + a + "\n"},
      {"a.xml --key " + a, 0, "signature: valid\nsigned by: " + a + "\n"},
      {"a.xml --key '" + dir.File("a.pub") + "'", 0, "signature: valid\nsigned by: " + a + "\n"},
      {"a.xml --key '" + dir.File("a.pem") + "'", 0, "signature: valid\nsigned by: " + a + "\n"},
      {"a.xml --key " + b, 1, "signature: not valid: it is not signed by the key given\nsigned by: " + a + "\n"},
      {"handover.xml", 1, "signature: not valid: its signature does not match the publisher's key\nsigned by: unknown\n"},
      {"handover.xml --key " + b, 0, "signature: valid\n" + handed},
      {"handover.xml --key " + a, 1, "signature: not valid: it is not signed by the key given\nsigned by: unknown\n"},
  };
  for (const Case& c : cases) {
    TRun r = RunTool(dir, "verify '" + dir.File("") + c.args.substr(0, c.args.find(' ')) + "'" +
                              (c.args.find(' ') == std::string::npos ? "" : c.args.substr(c.args.find(' '))));
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    ASSERT_GE(r.out.size(), c.tail.size()) << c.args;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find("\nid: acme\nexpires: 20"), std::string::npos) << r.out;
  }
  TRun r = RunTool(dir, "verify '" + dir.File("a.xml") + "' --key abc");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--key: \"abc\" is neither the base64 of a public key nor a key file\n");
}

// What is not a private key, or not a catalogue, is named as such.
TEST(CatalogueTool, FoldersAndWrongKeysAreClearErrors) {
  TempDir dir;
  PublisherFolder(dir);
  ASSERT_EQ(RunTool(dir, "keygen -o '" + dir.File("k.pem") + "'").status, 0);
  const std::string pem = ReadFile(dir.File("k.pem"));
  // The same key encrypted with a passphrase, and its public half.
  {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    ASSERT_NE(key, nullptr);
    for (const char* name : {"encrypted.pem", "public.pem"}) {
      BIO* out = BIO_new_file(dir.File(name).c_str(), "w");
      char pass[] = "secret";
      ASSERT_EQ(name[0] == 'e' ? PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass)
                               : PEM_write_bio_PUBKEY(out, key),
                1);
      BIO_free(out);
    }
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  const std::string build = "build '" + dir.File("src") + "' -o '" + dir.File("x.xml") + "' --key ";
  // A catalogue in UTF-16, little-endian with a byte-order mark and big-endian without.
  std::string le = "\xFF\xFE", be;
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Root><Interface_Information/></Root>")) {
    le += {c, '\0'};
    be += {'\0', c};
  }
  WriteFile(dir.File("le.xml"), le);
  WriteFile(dir.File("be.xml"), be);
  const std::string key_out = "' --key '" + dir.File("k.pem") + "' -o '" + dir.File("x.xml") + "'",
                    utf16 = ": the catalogue is encoded in UTF-16, which cannot carry a signature; save it as UTF-8 "
                            "and sign that\n";
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {build + "'" + dir.path() + "'", dir.path() + " is a folder, not a private key file\n"},
      {build + "'" + dir.File("encrypted.pem") + "'",
       dir.File("encrypted.pem") + ": the private key is encrypted; quillon-catalogue needs one without a passphrase\n"},
      {build + "'" + dir.File("public.pem") + "'",
       dir.File("public.pem") + ": this is a public key; signing needs the private key file that keygen wrote\n"},
      {"verify '" + dir.path() + "'", dir.path() + " is a folder, not a catalogue or a program file\n"},
      {"check '" + dir.path() + "'", dir.path() + " is a folder, not a catalogue or a program file\n"},
      {"sign '" + dir.File("le.xml") + key_out, dir.File("le.xml") + utf16},
      {"sign '" + dir.File("be.xml") + key_out, dir.File("be.xml") + utf16},
  };
  for (const Case& c : cases) {
    TRun r = RunTool(dir, c.args + " </dev/null");
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_FALSE(testing::FileExists(dir.File("x.xml"))) << c.args;
  }
}

// The first signed build gives the folder a random id and keeps it there: a
// copy of the folder (the next release) builds the same line, a folder of
// the same name elsewhere another; --id overrides it.
TEST(CatalogueTool, ACopiedFolderBuildsTheSameLine) {
  TempDir dir;
  PublisherFolder(dir);
  const std::string key = "' --key '" + dir.File("k.pem") + "'";
  ASSERT_EQ(RunTool(dir, "keygen -o '" + dir.File("k.pem") + "'").status, 0);
  TRun r = RunTool(dir, "build '" + dir.File("src") + "' -o '" + dir.File("1.xml") + key);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("id: ", 0), 0u) << r.out;
  const std::string id = r.out.substr(4, 36);
  EXPECT_NE(ReadFile(dir.File("src/interface.txt")).find("\nCatalogue_Id: " + id + "\n"), std::string::npos);

  std::filesystem::copy(dir.File("src"), dir.File("src-v2"), std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(dir.File("other"));
  std::filesystem::copy(dir.File("src"), dir.File("other/src"), std::filesystem::copy_options::recursive);
  WriteFile(dir.File("other/src/interface.txt"), InterfaceTxt("W"));
  r = RunTool(dir, "build '" + dir.File("src-v2") + "' -o '" + dir.File("2.xml") + key);
  EXPECT_EQ(r.out, "id: " + id + "\n");
  EXPECT_NE(RunTool(dir, "check '" + dir.File("2.xml") + "'").out.find("\nid: " + id + "\n"), std::string::npos);
  r = RunTool(dir, "build '" + dir.File("other/src") + "' -o '" + dir.File("3.xml") + key);
  EXPECT_EQ(r.out.rfind("id: ", 0), 0u);
  EXPECT_EQ(r.out.find(id), std::string::npos) << r.out;
  const std::string kept = ReadFile(dir.File("src-v2/interface.txt"));
  r = RunTool(dir, "build '" + dir.File("src-v2") + "' -o '" + dir.File("4.xml") + key + " --id acme");
  EXPECT_EQ(r.out, "id: acme\n");
  EXPECT_EQ(ReadFile(dir.File("src-v2/interface.txt")), kept);
}

// A black BMP picture of w x h pixels (24 bits a pixel).
std::string Bmp(int w, int h) {
  const int row = (w * 3 + 3) / 4 * 4;
  std::string b(54 + row * h, '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, static_cast<uint32_t>(b.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, row * h, 4);
  return b;
}

// What the tool refuses or warns about, each with the file, URL or option
// concerned and the way out; a refusal writes nothing.
TEST(CatalogueTool, RefusalsAndWarningsSayWhatToDo) {
  TempDir dir;
  PublisherFolder(dir);
  const std::string key = dir.File("k.pem");
  ASSERT_EQ(RunTool(dir, "keygen -o '" + key + "'").status, 0);
  ASSERT_EQ(RunTool(dir, "build '" + dir.File("src") + "' -o '" + dir.File("signed.xml") + "' --key '" + key + "'").status, 0);
  ASSERT_EQ(RunTool(dir, "build '" + dir.File("src") + "' -o '" + dir.File("plain.xml") + "'").status, 0);
  std::string altered = ReadFile(dir.File("signed.xml"));
  altered.replace(altered.find("<Window_Caption>W<"), 18, "<Window_Caption>V<");
  WriteFile(dir.File("altered.xml"), altered);
  WriteFile(dir.File("prog"), "\x7f" "ELF host");
  // Programs whose catalogue fetches its update from a server that answers
  // 404, and from a port where nothing listens.
  testing::ScriptedServer not_found([](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  testing::ReservedPort closed;
  std::map<std::string, std::string> update_url;
  for (const std::string& port : {not_found.PortText(), closed.PortText()}) {
    std::filesystem::copy(dir.File("src"), dir.File(port), std::filesystem::copy_options::recursive);
    update_url[port] = "http://127.0.0.1:" + port + "/c.xml";
    WriteFile(dir.File(port + "/interface.txt"),
              InterfaceTxt("W") + "Prompt_after_date: 1\nData_URL: " + update_url[port] + "\n");
    ASSERT_EQ(RunTool(dir, "build '" + dir.File(port) + "' -o '" + dir.File(port + ".xml") + "'").status, 0);
    ASSERT_EQ(RunTool(dir, "append '" + dir.File("prog") + "' '" + dir.File(port + ".xml") + "' -o '" +
                               dir.File(port + ".prog") + "'").status, 0);
  }
  // Update buttons that never show, or only later; a date a person writes.
  const std::string url = "<Data_URL>http://127.0.0.1/c.xml</Data_URL>";
  for (const auto& [name, fields] : std::map<std::string, std::string>{
           {"zero", "<Prompt_after_date>0</Prompt_after_date>" + url},
           {"no-date", url},
           {"later", "<Prompt_after_date>2999-01-01</Prompt_after_date>" + url}})
    WriteFile(dir.File(name + ".xml"), "<Root><Interface_Information>" + fields + "</Interface_Information></Root>");
  std::filesystem::copy(dir.File("src"), dir.File("dated"), std::filesystem::copy_options::recursive);
  WriteFile(dir.File("dated/interface.txt"), InterfaceTxt("W") + "Prompt_after_date: 2026-12-09\n");
  RunTool(dir, "build '" + dir.File("dated") + "' -o '" + dir.File("dated.xml") + "'");
  // An icon larger than its place, in a format other than JPEG.
  std::filesystem::copy(dir.File("src"), dir.File("pics"), std::filesystem::copy_options::recursive);
  WriteFile(dir.File("pics/01-a/icon.bmp"), Bmp(48, 48));
  std::filesystem::copy(dir.File("src"), dir.File("cjk"), std::filesystem::copy_options::recursive);
  WriteFile(dir.File("cjk/01-a/product.txt"), "Name: \u4E2D\n");

  const std::string append = "append '" + dir.File("prog") + "' ";
  const std::string to_x = " -o '" + dir.File("x") + "'";
  struct Case {
    std::string args;
    int status;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  } cases[] = {
      {append + "'" + key + "'" + to_x, 1, "",
       key + ": this is a private key, not a catalogue; nothing was written. The key stays with you"},
      {append + "'" + dir.File("src") + "/'" + to_x, 1, "",
       dir.File("src") + "/ is a folder, not a catalogue: name the catalogue file that build wrote\n"},
      {append + "/dev/null" + to_x, 1, "", "/dev/null is empty, not a catalogue"},
      {append + "'" + dir.File("src/interface.txt") + "'" + to_x, 1, "", "interface.txt is a text file that is not XML"},
      {append + "'" + dir.File("altered.xml") + "'" + to_x, 1, "",
       "altered.xml: its signature does not match the publisher's key, so every program would refuse it; sign it "
       "again with quillon-catalogue sign\n"},
      {"sign '" + dir.File("plain.xml") + "' --key '" + key + "'" + to_x, 1, "",
       "plain.xml names no valid Publisher_Key, so no program would check this signature: build it with "
       "quillon-catalogue build DIR -o CATALOGUE --key"},
      {"build '" + dir.File("src") + "' --key '" + key + "'", 2, "",
       "quillon-catalogue: build needs -o CATALOGUE, the catalogue file to write\nusage:"},
      {"build '" + dir.File("cjk") + "'" + to_x, 1, "",
       "product.txt line 1: the character U+4E2D cannot be written in windows-1252: build with --encoding utf-8 to "
       "keep it\n"},
      {"--help", 0, "usage: quillon-catalogue append [PROGRAM] CATALOGUE -o OUTPUT\n", ""},
      {"check '" + dir.File("zero.xml") + "'", 0,
       "update button: hidden\n"
       "warning: Prompt_after_date 0 hides the update button for good (as in earlier programs): write never to say "
       "so, or always or a date (YYYY-MM-DD) to show it\n",
       ""},
      {"check '" + dir.File("no-date.xml") + "'", 0,
       "warning: Data_URL is set, but the update button never shows (Prompt_after_date is missing): write "
       "Prompt_after_date: always, or the date from which it shows (YYYY-MM-DD)\n",
       ""},
      {"check '" + dir.File("later.xml") + "'", 0,
       "warning: the update button shows only from 2999-01-01 (Prompt_after_date): write always to show it now\n", ""},
      {"dump '" + dir.File("dated.xml") + "'", 0, "  0:Prompt_after_date = 46365\n", ""},
      {"build '" + dir.File("pics") + "' -o '" + dir.File("pics.xml") + "'", 0, "",
       "warning: " + dir.File("pics/01-a/icon.bmp") +
           " is 48 x 48: the window scales it down to fit 32 x 32 (64 x 64 is sharp on a 2x screen)\n"},
      {"check '" + dir.File("pics.xml") + "'", 0,
       "picture Icon 1: 48 x 48\npicture Screenshot 1: none\nupdate button: hidden\nwarning: picture Icon 1 is 48 x "
       "48: the window scales it down to fit 32 x 32",
       ""},
      {"update '" + dir.File(not_found.PortText() + ".prog") + "'", 1,
       "could not fetch " + update_url[not_found.PortText()] + ": 404 Not Found\n", ""},
      {"update '" + dir.File(closed.PortText() + ".prog") + "'", 1,
       "could not fetch " + update_url[closed.PortText()] + ": connection refused (127.0.0.1 port " +
           closed.PortText() + ")\n",
       ""},
  };
  // `update` keeps its records out of the user's.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string saved_state = state ? state : "";
  ::setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1);
  for (const Case& c : cases) {
    TRun r = RunTool(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("std::"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(testing::FileExists(dir.File("x"))) << c.args;
    std::filesystem::remove(dir.File("x"));
  }
  if (state) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace quillon
