// quillon-catalogue: the publisher's tool for the catalogue appended to the
// program file.
//
//   quillon-catalogue append [PROGRAM] CATALOGUE -o OUTPUT
//   quillon-catalogue extract FILE
//   quillon-catalogue check FILE
//   quillon-catalogue update PROGRAM
//   quillon-catalogue dump FILE
//   quillon-catalogue build DIR -o CATALOGUE [--key KEYFILE [--serial N] [--id NAME] [--expires DAYS]]
//                                            [--encoding utf-8]
//   quillon-catalogue keygen -o KEYFILE
//   quillon-catalogue sign CATALOGUE --key KEYFILE -o OUTPUT
//   quillon-catalogue verify FILE [--key PUBLIC]
//   quillon-catalogue pieces FILE [--piece-size BYTES]
//
// pieces prints the SHA-256 of each piece of FILE in the text form of
// download/piece_hashes.h (the piece size, then one digest a line), as
// quillon-get --piece-sha256 reads it; the piece size is PieceSizeFor the
// file's size unless given.
//
// sign takes a catalogue in UTF-8 or windows-1252 only: one in UTF-16 (with
// or without a byte-order mark), UCS-4 or EBCDIC is refused and nothing is
// written.
//
// Files the tool writes appear whole or not at all: they are written beside
// the target and renamed over it. Without a PROGRAM, append starts from the
// installed program without a catalogue (DefaultProgram below).
#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/application_data_stream.h"
#include "catalogue/catalogue_check.h"
#include "catalogue/catalogue_in_use.h"
#include "catalogue/catalogue_update.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_signature.h"
#include "catalogue/catalogue_trust.h"
#include "base/base64.h"
#include "base/ed25519_key.h"
#include "base/exceptions.h"
#include "base/file_stream.h"
#include "base/memory_stream.h"
#include "base/strings.h"
#include "base/version.h"
#include "tools/catalogue_build.h"
#include "download/download_job.h"
#include "download/http_transfer.h"
#include "download/piece_hashes.h"
#include "xml/xml_document.h"
#include "xml/xml_dump.h"
#include "net/http/http_cli.h"
#include "net/socket/transfer_watchdog.h"

using namespace quillon;

namespace {

constexpr char kUsage[] =
    "usage: quillon-catalogue append [PROGRAM] CATALOGUE -o OUTPUT\n"
    "       quillon-catalogue extract FILE\n"
    "       quillon-catalogue check FILE\n"
    "       quillon-catalogue update PROGRAM\n"
    "       quillon-catalogue dump FILE\n"
    "       quillon-catalogue build DIR -o CATALOGUE [--key KEYFILE [--serial N] [--id NAME] [--expires DAYS]]\n"
    "                                                [--encoding utf-8]\n"
    "       quillon-catalogue keygen -o KEYFILE\n"
    "       quillon-catalogue sign CATALOGUE --key KEYFILE -o OUTPUT\n"
    "       quillon-catalogue verify FILE [--key PUBLIC]\n"
    "       quillon-catalogue pieces FILE [--piece-size BYTES]\n"
    "PROGRAM defaults to the installed program without a catalogue, ../lib/quillon/quillon\n"
    "from this tool's folder (/usr/bin/quillon-catalogue: /usr/lib/quillon/quillon), or\n"
    "in a build tree ../app/quillon.\n";

// A command line the tool cannot run: the reason, then the usage, on
// standard error; exit status 2.
int Usage(const std::string& reason) {
  if (!reason.empty()) std::fprintf(stderr, "quillon-catalogue: %s\n", reason.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// The program file `append` starts from when none is named: the base
// installed beside this tool (PREFIX/bin/quillon-catalogue finds
// PREFIX/lib/quillon/quillon, so a package installed anywhere works), else
// the one a build tree makes (build/tools/quillon-catalogue finds
// build/app/quillon).
std::string DefaultProgram() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) throw Exception("cannot find this tool's own file (" + ec.message() + "): name the PROGRAM");
  const fs::path installed = (folder / "../lib/quillon/quillon").lexically_normal();
  for (const fs::path& candidate : {installed, (folder / "../app/quillon").lexically_normal()})
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  throw Exception("no PROGRAM named and no program without a catalogue at " + installed.string() +
                  ": name the PROGRAM");
}

// Whether two paths name the same file (device and inode); false when either
// does not exist.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Writes `output` through a temporary file in its folder: `write` fills the
// temporary file, which then takes the place of `output` in one rename. When
// anything fails the temporary file goes and `output` is as it was.
void WriteReplacing(const std::string& output, const std::function<void(const std::string&)>& write) {
  std::string temp = output + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw EFCreateError("Cannot create file " + output + ": " + std::strerror(errno));
  ::close(fd);
  try {
    // A new file gets the permissions the user's umask gives (mkstemp's are 0600).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temp.c_str(), 0666 & ~mask);
    write(temp);
    std::filesystem::rename(temp, output);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw;
  }
}

// A failure that the tool reports as its message alone.
[[noreturn]] void Fail(const std::string& message) { throw Exception(message); }

// Writes `bytes` to `path`, which must not exist yet, with `mode`; the file
// appears whole or not at all (written beside it, then linked in place, which
// refuses an existing target where a rename would replace it).
void WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail("cannot create " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  const bool placed = written && ::link(temp.c_str(), path.c_str()) == 0;
  const int place_errno = errno;
  ::unlink(temp.c_str());
  if (!written) Fail("cannot write " + path + ": " + std::strerror(saved));
  if (!placed) Fail("cannot write " + path + ": " + std::strerror(place_errno));
}

// Replaces `path` with `bytes`, through WriteReplacing.
void WriteBytesReplacing(const std::string& path, const std::string& bytes) {
  WriteReplacing(path, [&](const std::string& temp) { TFileStream(temp, fmCreate).WriteString(bytes); });
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string ReadWhole(const std::string& path) {
  // A folder opens like a file and claims a length no buffer can take.
  if (IsFolder(path)) Fail(path + " is a folder, not a file");
  TStringStream stream;
  stream.LoadFromFile(path);
  return stream.DataString();
}

// The 32 raw bytes of a public key written as base64 (white space around it
// allowed); absent for any other text.
std::optional<std::string> PublicKeyText(std::string_view text) {
  const auto raw = Base64Decode(TrimWS(text));
  if (!raw || raw->size() != TEd25519Key::kPublicKeySize) return std::nullopt;
  return raw;
}

TEd25519Key ReadKey(const std::string& keyfile) {
  if (IsFolder(keyfile)) Fail(keyfile + " is a folder, not a private key file");
  const std::string text = ReadWhole(keyfile);
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
    Fail(keyfile + ": the private key is encrypted; quillon-catalogue needs one without a passphrase");
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos || PublicKeyText(text))
    Fail(keyfile + ": this is a public key; signing needs the private key file that keygen wrote");
  try {
    return TEd25519Key::FromPrivatePem(text);
  } catch (const ECryptoError& e) {
    Fail(keyfile + ": " + e.what());
  }
}

// `verify --key`: the base64 of a public key, or a file that holds one (as
// base64 or PEM) or the private key.
std::string ReadPublicKey(const std::string& given) {
  if (const auto raw = PublicKeyText(given)) return *raw;
  if (!std::filesystem::exists(given) || IsFolder(given))
    Fail("--key: \"" + given + "\" is neither the base64 of a public key nor a key file");
  const std::string text = ReadWhole(given);
  if (const auto raw = PublicKeyText(text)) return *raw;
  try {
    if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos)
      return TEd25519Key::FromPublicPem(text).PublicRaw();
    return TEd25519Key::FromPrivatePem(text).PublicRaw();
  } catch (const ECryptoError& e) {
    Fail(given + ": " + e.what());
  }
}

// "-x VALUE" options after the positional arguments; absent when the
// arguments do not fit `allowed`, with `problem` saying which does not.
std::optional<std::map<std::string, std::string>> Options(int argc, char** argv, int first,
                                                          std::initializer_list<const char*> allowed,
                                                          std::string& problem) {
  std::map<std::string, std::string> options;
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; })) {
      std::string list;
      for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      problem = "\"" + name + "\" is not an option here (" + list + ")";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      problem = name + " needs a value";
      return std::nullopt;
    }
    if (options.count(name)) {
      problem = name + " is given twice";
      return std::nullopt;
    }
    options[name] = argv[i + 1];
  }
  return options;
}

int Keygen(const std::string& keyfile) {
  if (std::filesystem::exists(keyfile)) Fail(keyfile + " exists; a key file is never overwritten");
  const TEd25519Key key = TEd25519Key::Generate();
  WriteNewFile(keyfile, key.PrivatePem(), 0600);
  std::printf("%s\n", Base64Encode(key.PublicRaw()).c_str());
  return 0;
}

int Build(const std::string& dir, const std::map<std::string, std::string>& options) {
  const std::string& output = options.at("-o");
  TCatalogueEncoding encoding = TCatalogueEncoding::kWindows1252;
  if (options.count("--encoding")) {
    const auto named = ParseCatalogueEncoding(options.at("--encoding"));
    if (!named) Fail("--encoding: \"" + options.at("--encoding") + "\" is neither windows-1252 nor utf-8");
    encoding = *named;
  }
  if (!options.count("--key")) {
    for (const char* needs_key : {"--serial", "--id", "--expires"})
      if (options.count(needs_key)) Fail(std::string(needs_key) + " needs --key");
    std::vector<std::string> warnings;
    WriteReplacing(output, [&](const std::string& temp) { BuildCatalogueFile(dir, temp, encoding, &warnings); });
    for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    return 0;
  }
  const TEd25519Key key = ReadKey(options.at("--key"));
  int64_t serial = static_cast<int64_t>(std::time(nullptr));
  if (options.count("--serial")) {
    const auto n = ParseDecimalDigits(options.at("--serial"));
    if (!n) Fail("--serial: \"" + options.at("--serial") + "\" is not a whole number");
    serial = *n;
  }
  // The line of catalogues: named with --id, else the folder's own id, made
  // at random by its first signed build and kept in its interface.txt, so
  // that a copied folder builds the same line and no two publishers share one.
  TPublisherFields fields{key.PublicRaw(), serial, {}, {}};
  bool new_id = false;
  if (options.count("--id")) {
    fields.id = options.at("--id");
    if (!TCatalogue::IsPlainCatalogueId(fields.id))
      Fail("--id: \"" + fields.id + "\" is not a catalogue id (letters, digits, \".\", \"-\" and \"_\")");
  } else {
    fields.id = FolderCatalogueId(dir);
    if (fields.id.empty()) {
      fields.id = NewCatalogueId();
      new_id = true;
    } else if (!TCatalogue::IsPlainCatalogueId(fields.id)) {
      Fail(dir + "/interface.txt: Catalogue_Id \"" + fields.id +
           "\" is not a catalogue id (letters, digits, \".\", \"-\" and \"_\"): write the id your program files carry");
    }
  }
  if (options.count("--expires")) {
    const auto days = ParseDecimalDigits(options.at("--expires"));
    if (!days || *days > 36500) Fail("--expires: \"" + options.at("--expires") + "\" is not a number of days");
    fields.expires = FormatUtcTime(static_cast<int64_t>(std::time(nullptr)) + *days * 86400);
  }
  TsdXmlDocument doc;
  std::vector<std::string> warnings;
  BuildCatalogue(dir, doc, encoding, &warnings);
  for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  SetPublisherFields(doc, fields);
  if (new_id) WriteFolderCatalogueId(dir, fields.id);
  WriteBytesReplacing(output, SignCatalogue(CatalogueBytes(doc), key));
  if (new_id)
    std::printf("id: %s (new; kept in %s/interface.txt for the next builds. Program files already built under "
                "another id, such as the folder's name, keep theirs only with --id NAME)\n",
                fields.id.c_str(), dir.c_str());
  else
    std::printf("id: %s\n", fields.id.c_str());
  return 0;
}

int Sign(const std::string& catalogue, const std::map<std::string, std::string>& options) {
  const TEd25519Key key = ReadKey(options.at("--key"));
  const std::string bytes = ReadWhole(catalogue);
  // The signature is over bytes; that they are a catalogue is checked first.
  TCatalogue parsed;
  TStringStream stream(bytes);
  parsed.LoadFromStream(stream);
  // The signature comment is appended as ASCII bytes: only an encoding that
  // keeps ASCII bytes as they are carries it.
  const TsdStringEncoding encoding = parsed.Document().DetectedEncoding();
  if (encoding != encAnsi && encoding != encUtf8)
    Fail(catalogue + ": the catalogue is encoded in " +
         (encoding == encEbcdic                                   ? "EBCDIC"
          : encoding >= encUcs4Be && encoding <= encUcs4Order3412 ? "UCS-4"
                                                                  : "UTF-16") +
         ", which cannot carry a signature; save it as UTF-8 and sign that");
  const auto named = parsed.PublisherKey();
  if (!named)
    Fail(catalogue + " names no valid Publisher_Key, so no program would check this signature: build it with "
                     "quillon-catalogue build DIR -o CATALOGUE --key " + options.at("--key") + ", which names the key and signs");
  if (*named != key.PublicRaw())
    std::fprintf(stderr,
                 "note: the catalogue names another Publisher_Key: an update signed by the key in use that hands "
                 "over to a new key; a program file needs its catalogue signed by the key it names\n");
  WriteBytesReplacing(options.at("-o"), SignCatalogue(bytes, key));
  return 0;
}

// Prints what FILE's catalogue says about its publisher and who signed it.
// Valid (exit 0): signed by the key given, else by the key it names.
int Verify(const std::string& file, const std::map<std::string, std::string>& options) {
  TCatalogue catalogue;
  const std::string bytes = catalogue.LoadFromCatalogueOrProgramFile(file);
  const auto named = catalogue.PublisherKey();
  const auto serial = catalogue.CatalogueSerial();
  const std::optional<std::string> given =
      options.count("--key") ? std::optional<std::string>(ReadPublicKey(options.at("--key"))) : std::nullopt;
  std::printf("key: %s\n", named ? Base64Encode(*named).c_str() : catalogue.HasPublisherKey() ? "malformed" : "none");
  std::printf("serial: %s\n", serial ? std::to_string(*serial).c_str() : "none");
  const std::string id = catalogue.CatalogueId();
  std::printf("id: %s\n", id.empty() ? "none" : id.c_str());
  if (catalogue.HasCatalogueExpires())
    std::printf("expires: %s\n", catalogue.CatalogueExpires() ? FormatUtcTime(*catalogue.CatalogueExpires()).c_str()
                                                                : "not a date and time");
  const TCatalogueSignature split = SplitCatalogueSignature(bytes);
  auto signed_by = [&](const std::optional<std::string>& key) {
    return split.state == TCatalogueSignature::csPresent && key &&
           TEd25519Key::Verify(*key, split.signed_bytes, split.signature);
  };
  std::string problem;
  if (given) {
    problem = CatalogueSignatureProblem(bytes, *given);
    if (problem == "its signature does not match the publisher's key") problem = "it is not signed by the key given";
  } else {
    problem = catalogue.HasPublisherKey() ? PublisherSignatureProblem(catalogue, bytes) : "it names no Publisher_Key";
  }
  std::printf("signature: %s\n", problem.empty() ? "valid" : ("not valid: " + problem).c_str());
  // Who signed: the key given or the key it names; a signer other than the
  // named key hands the line over to the named key.
  std::string signer = split.state == TCatalogueSignature::csPresent ? "unknown" : "none";
  for (const auto& key : {given, named}) {
    if (!signed_by(key)) continue;
    signer = Base64Encode(*key);
    if (*key != named) signer += named ? " (a hand-over to the key it names)" : " (it names no valid key)";
    break;
  }
  std::printf("signed by: %s\n", signer.c_str());
  return problem.empty() ? 0 : 1;
}

// "Retrieve Updates" without the window: the catalogue in use (the stored
// update or the program file's), its Data_URL fetched, the same rules and
// the same record. One line: "updated to serial N" or why not.
int Update(const std::string& program) {
  TCatalogueInUse in_use;
  in_use.LoadFromProgramFile(program);
  if (!in_use.RecordProblem().empty()) std::fprintf(stderr, "%s\n", in_use.RecordProblem().c_str());
  if (!in_use.SignatureProblem().empty()) {
    std::printf("%s\n", std::string(kNotSignedByPublisher).c_str());
    return 1;
  }
  const std::string url = in_use.Catalogue().InterfaceText("Data_URL");
  if (url.empty()) {
    std::printf("the catalogue of %s names no Data_URL: add Data_URL to interface.txt and build it again\n",
                program.c_str());
    return 1;
  }
  THttpCli http;
  const std::string refused = RetrieveCatalogueUpdate(http, url, kDefaultIdleTimeout, in_use);
  if (!refused.empty()) {
    // A fetch that failed names the URL and the failure in the system's
    // words (no status code where no answer came); an answer refused says why.
    const Word error = http.RequestDoneError();
    if (error != 0 || http.StatusCode() > 399)
      std::printf("could not fetch %s: %s\n", url.c_str(), HttpFailureText(http, error).c_str());
    else
      std::printf("%s\n", refused.c_str());
    return 1;
  }
  const auto serial = in_use.Catalogue().CatalogueSerial();
  if (!in_use.Signed())
    std::printf("updated; a catalogue without a Publisher_Key is not kept\n");
  else
    std::printf("updated to serial %s\n", serial ? std::to_string(*serial).c_str() : "none");
  return 0;
}

// Why `file`, given to append as the catalogue, is not one the program would
// show, saying what the file is when that can be told; empty for a catalogue
// that loads as `check` loads it, whose signature holds when it names a key
// and whose links every program can use. `bytes` receives its content.
std::string NotACatalogue(const std::string& file, std::string& bytes) {
  if (IsFolder(file)) return file + " is a folder, not a catalogue: name the catalogue file that build wrote";
  if (TApplicationDataStream::HasTrailer(file))
    return file + " is a program file that carries a catalogue already; append takes the catalogue file " +
           "(quillon-catalogue extract " + file + " prints the one it carries)";
  bytes = ReadWhole(file);
  const std::string_view text = TrimWS(bytes);
  if (text.empty()) return file + " is empty, not a catalogue: name the catalogue file that build wrote";
  if (text.find("PRIVATE KEY-----") != std::string_view::npos)
    return file + ": this is a private key, not a catalogue; nothing was written. The key stays with you: it goes " +
           "only to build --key and sign --key, never into a program file";
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos || PublicKeyText(text))
    return file + ": this is a public key, not a catalogue: name the catalogue file that build wrote";
  if (text.compare(0, 4, "\x7f" "ELF") == 0)
    return file + " is a program, not a catalogue: the order is append [PROGRAM] CATALOGUE -o OUTPUT";
  // A byte-order mark leaves the encoding to the parser.
  const bool marked = text.compare(0, 3, "\xEF\xBB\xBF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0 ||
                      text.compare(0, 2, "\xFE\xFF") == 0;
  if (!marked && text[0] != '<') {
    const bool is_text = text.find('\0') == std::string_view::npos;
    return file + (is_text ? " is a text file that is not XML" : " is neither text nor XML") +
           ", not a catalogue: name the catalogue file that build wrote";
  }
  TCatalogue catalogue;
  try {
    TStringStream stream(bytes);
    catalogue.LoadFromStream(stream);
  } catch (const Exception& e) {
    return file + " is not a catalogue the program can read (" + e.what() + "): check it with quillon-catalogue check";
  }
  if (!SameText(catalogue.Document().Root()->Name(), "Root") ||
      !FindNode(catalogue.Document().Root(), "/Root/Interface_Information"))
    return file + " is XML but not a catalogue (no Root with Interface_Information): name the catalogue file that " +
           "build wrote";
  if (catalogue.HasPublisherKey()) {
    const std::string problem = PublisherSignatureProblem(catalogue, bytes);
    if (!problem.empty())
      return file + ": " + problem + ", so every program would refuse it; sign it again with quillon-catalogue sign";
  }
  std::ostringstream ignored, refusals;
  if (CheckCatalogue(file, ignored, refusals, TodayDayNumber()) != 0)
    return file + " has links no program can use (quillon-catalogue check " + file + " lists them):\n" +
           std::string(TrimWS(refusals.str()));
  return "";
}

int Append(const std::string& program, const std::string& catalogue, const std::string& output) {
  if (IsFolder(program)) Fail(program + " is a folder, not a program: name the program file to append to");
  for (const std::string* input : {&program, &catalogue}) {
    if (SameFile(output, *input)) {
      std::fprintf(stderr, "%s is the same file as %s: choose another output\n", output.c_str(), input->c_str());
      return 1;
    }
  }
  if (TApplicationDataStream::HasTrailer(program)) {
    std::fprintf(stderr, "%s already carries a catalogue: append to the program without one\n", program.c_str());
    return 1;
  }
  std::string data;
  if (const std::string refusal = NotACatalogue(catalogue, data); !refusal.empty()) Fail(refusal);
  WriteReplacing(output, [&](const std::string& temp) {
    {
      TFileStream in(program, fmOpenRead | fmShareDenyWrite);
      TFileStream out(temp, fmCreate);
      out.CopyFrom(in, 0);
    }
    TApplicationDataStream stream(temp, TApplicationDataStream::omReadWrite);
    stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    std::filesystem::permissions(temp, std::filesystem::status(program).permissions());
  });
  return 0;
}

int Extract(const std::string& file) {
  if (IsFolder(file)) Fail(file + " is a folder, not a program file");
  if (!std::filesystem::exists(file)) Fail(file + ": no such file");
  if (!TApplicationDataStream::HasTrailer(file))
    Fail(file + " carries no appended catalogue: extract reads a program file that append wrote (a catalogue file "
                "is read as it is, with check or dump)");
  TApplicationDataStream stream(file, TApplicationDataStream::omRead);
  std::string bytes = stream.ReadAll();
  // Readers ask for at most Size - Position bytes; ReadAll does.
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

// Loads FILE as a document, from its appended data block when it has a
// trailer, else the whole file, and prints the dump form.
int Dump(const std::string& file) {
  TsdXmlDocument doc;
  if (TApplicationDataStream::HasTrailer(file)) {
    TApplicationDataStream stream(file, TApplicationDataStream::omRead);
    doc.LoadFromStream(stream);
  } else {
    TFileStream stream(file, fmOpenRead | fmShareDenyWrite);
    doc.LoadFromStream(stream);
  }
  const std::string text = DumpXmlDocument(doc);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Prints the piece hashes of `file` (see the top of this file).
int Pieces(const std::string& file, const std::map<std::string, std::string>& options) {
  if (IsFolder(file)) Fail(file + " is a folder, not a file");
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) Fail(file + ": " + ec.message());
  if (size == 0) Fail(file + " is empty: it has no pieces to hash");
  int64_t piece_size = PieceSizeFor(static_cast<int64_t>(size));
  if (options.count("--piece-size")) {
    const auto n = ParseDecimalDigits(options.at("--piece-size"));
    if (!n || *n < kMinPieceBytes || (*n & (*n - 1)) != 0)
      Fail("--piece-size: \"" + options.at("--piece-size") + "\" is not a power of two of at least " +
           std::to_string(kMinPieceBytes) + " bytes");
    piece_size = *n;
  }
  TPieceHashes hashes;
  std::string error;
  if (!ComputePieceHashes(file, piece_size, hashes, error)) Fail(file + ": " + error);
  const std::string text = FormatPieceHashes(hashes);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Runs the command; a command line that does not fit sets `usage` to why.
int Run(int argc, char** argv, std::string& usage) {
  const std::string cmd = argv[1];
  std::string problem;
  if (cmd == "append") {
    if (argc == 6 && std::strcmp(argv[4], "-o") == 0) return Append(argv[2], argv[3], argv[5]);
    if (argc == 5 && std::strcmp(argv[3], "-o") == 0) return Append(DefaultProgram(), argv[2], argv[4]);
    usage = "append needs the catalogue and -o OUTPUT, the program file to write";
  } else if (cmd == "extract" || cmd == "check" || cmd == "update" || cmd == "dump") {
    if (argc != 3) {
      usage = cmd + " takes one file";
    } else if (cmd == "extract") {
      return Extract(argv[2]);
    } else if (cmd == "check") {
      return CheckCatalogue(argv[2], std::cout, std::cerr, TodayDayNumber());
    } else if (cmd == "update") {
      // The HTTP client runs on an event loop.
      QCoreApplication app(argc, argv);
      return Update(argv[2]);
    } else {
      return Dump(argv[2]);
    }
  } else if (cmd == "build") {
    const auto options = argc >= 3 ? Options(argc, argv, 3, {"-o", "--key", "--serial", "--id", "--expires", "--encoding"},
                                             problem)
                                   : std::nullopt;
    if (options && options->count("-o")) return Build(argv[2], *options);
    usage = argc < 3 ? "build needs the publisher's folder DIR"
            : options ? "build needs -o CATALOGUE, the catalogue file to write"
                      : "build: " + problem;
  } else if (cmd == "keygen") {
    if (argc == 4 && std::strcmp(argv[2], "-o") == 0) return Keygen(argv[3]);
    usage = "keygen needs -o KEYFILE, the new private key file to write";
  } else if (cmd == "sign") {
    const auto options = argc >= 3 ? Options(argc, argv, 3, {"-o", "--key"}, problem) : std::nullopt;
    if (options && options->size() == 2) return Sign(argv[2], *options);
    usage = argc < 3 ? "sign needs the catalogue to sign"
            : options ? "sign needs --key KEYFILE and -o OUTPUT"
                      : "sign: " + problem;
  } else if (cmd == "verify") {
    const auto options = argc >= 3 ? Options(argc, argv, 3, {"--key"}, problem) : std::nullopt;
    if (options) return Verify(argv[2], *options);
    usage = argc < 3 ? "verify needs the catalogue or program file to verify" : "verify: " + problem;
  } else if (cmd == "pieces") {
    const auto options = argc >= 3 ? Options(argc, argv, 3, {"--piece-size"}, problem) : std::nullopt;
    if (options) return Pieces(argv[2], *options);
    usage = argc < 3 ? "pieces needs the file to hash" : "pieces: " + problem;
  } else {
    usage = "\"" + cmd + "\" is not a command";
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("name a command");
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillon-catalogue %s\n", kQuillonVersion);
    return 0;
  }
  std::string usage;
  try {
    const int status = Run(argc, argv, usage);
    return usage.empty() ? status : Usage(usage);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "quillon-catalogue %s: not enough memory (is a file far larger than a catalogue?)\n",
                 argv[1]);
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "%s: %s\n", e.path1().c_str(), e.code().message().c_str());
  } catch (const std::exception&) {
    // Library texts are not for a user; the command and its files are.
    std::fprintf(stderr, "quillon-catalogue %s failed unexpectedly; nothing was written\n", argv[1]);
  }
  return 1;
}
