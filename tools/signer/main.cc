// norvane-sign: make the publisher's key pair, sign version files, and open signed files to check
// them. See docs/signing.md.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/atomic_replace.h"
#include "tools/signer/chunk_list_signer.h"
#include "tools/signer/manifest_signer.h"
#include "tools/signer/signer.h"
#include "tools/signer/timestamp_signer.h"
#include "tools/updater/formats/manifest.h"
#include "tools/updater/formats/timestamp.h"

namespace {

int usage() {
  std::cerr << "usage:\n"
               "  norvane-sign keygen [--leading-zero] <private.pem>\n"
               "      make a 1024-bit key pair with exponent 17; writes the private key (owner\n"
               "      only) and prints the public-key text for NORVANE_PUBLIC_KEY\n"
               "  norvane-sign pubkey [--leading-zero] <private.pem>\n"
               "      print the public-key text of an existing private key\n"
               "  norvane-sign sign <private.pem> <plain version file> <signed output>\n"
               "  norvane-sign open <public-key text or file> <signed file> <plain output>\n"
               "  norvane-sign manifest-keygen <manifest key file>\n"
               "      make an Ed25519 key pair; writes the private key file (owner only) and\n"
               "      prints the public text for NORVANE_MANIFEST_KEY\n"
               "  norvane-sign manifest-pubkey <manifest key file>\n"
               "  norvane-sign publish [--allow-missing] [--compress-chunks] <private.pem>\n"
               "               <manifest key file> <plain version file> <packet directory>\n"
               "               <signed output> [--expires DAYS]\n"
               "               [--previous <served previous version file or ->]\n"
               "      sign the version file and write <signed output>.manifest for it and the\n"
               "      packets of the directory, <signed output>.chunks when the release mode\n"
               "      wrote <plain version file>.chunks, and <signed output>.timestamp (valid\n"
               "      for DAYS, default 30; the previous version file is the one the version\n"
               "      file links to, beside the output, unless --previous names it); a listed\n"
               "      packet that is missing there or empty stops it, unless --allow-missing;\n"
               "      with --compress-chunks the chunk list is written as one zstd frame\n"
               "  norvane-sign manifest <manifest key file> <public-key text or file>\n"
               "               <served version file> <packet directory>\n"
               "      write <served version file>.manifest for a version file published earlier\n"
               "  norvane-sign timestamp <manifest key file> <served version file>\n"
               "               <served previous version file or -> [--expires DAYS]\n"
               "      write <served version file>.timestamp afresh (for a daily job)\n"
               "  norvane-sign manifest-local <manifest key file> <plain version file>\n"
               "               <packet directory>\n"
               "      write <plain version file>.manifest, which a strict launcher needs to\n"
               "      take the packets of that file given with -local\n";
  return 2;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// A temporary file beside `path`, renamed over it once whole: a link under
// the name is replaced, never written through, and a failed write leaves
// the old file.
bool writeFile(const std::string& path, const std::string& bytes) {
  return platform::ReplaceFileWith(path, bytes);
}

int error(const std::string& text) {
  std::cerr << "norvane-sign: " << text << "\n";
  return 1;
}

// Whether the two names lead to one file (also through a link or a hard
// link), or name the same place where nothing exists yet.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto canonicalA = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto canonicalB = std::filesystem::weakly_canonical(b, ec);
  return !ec && canonicalA == canonicalB;
}

// Refuses an output that is one of the inputs: `sign k.pem v.txt k.pem` would
// otherwise replace the private key with a signed file. Empty when none is.
std::string outputAmongInputs(std::initializer_list<std::string> outputs,
                              std::initializer_list<std::string> inputs) {
  for (const std::string& output : outputs) {
    for (const std::string& input : inputs) {
      if (sameFile(output, input)) return "the output " + output + " is the input " + input;
    }
  }
  return std::string();
}

// The key text itself, or a file whose first line holds it.
std::string rsaKeyText(const std::string& argument) {
  std::string key = argument;
  std::string file_text;
  if (key.size() != 200 && readFile(key, &file_text)) {
    key = file_text.substr(0, file_text.find_first_of("\r\n"));
  }
  return key;
}

// What the key commands end with: the public text they made or read, on standard output.
int printKeyText(bool ok, const std::string& text, const std::string& message) {
  if (!ok) return error(message);
  std::cout << text << "\n";
  return 0;
}

// Reads the plain version file at plain_path and signs it with the private key.
int signFile(const char* pem_path, const char* plain_path, std::string* plain,
             std::string* signed_bytes) {
  std::string message;
  if (!readFile(plain_path, plain)) return error(std::string("cannot read ") + plain_path);
  if (!signer::signText(pem_path, *plain, signed_bytes, &message)) return error(message);
  return 0;
}

// Writes `<served path>.manifest` for the served version file.
int writeManifestFor(const std::string& key_path, const std::string& served_path,
                     const std::string& served, const std::string& plain,
                     const std::string& paket_dir) {
  std::string manifest, message;
  std::vector<std::string> skipped;
  if (!signer::makeManifest(key_path, served, plain, paket_dir, &manifest, &skipped, &message)) {
    return error(message);
  }
  for (const std::string& url : skipped) {
    std::cerr << "norvane-sign: no packet file in " << paket_dir << " for " << url
              << ": the manifest has no line for it\n";
  }
  const std::string path = served_path + ".manifest";
  if (!writeFile(path, manifest)) return error("cannot write " + path);
  return 0;
}

// Takes "--expires DAYS" and (where `previous` is given) "--previous FILE"
// out of `args`, wherever they stand. False for a repeated or incomplete
// option or a day count that is no such number.
bool takeTimestampOptions(std::vector<std::string>* args, int* days, std::string* previous) {
  *days = signer::kDefaultExpiryDays;
  bool daysSeen = false;
  bool previousSeen = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    const bool isExpires = a == "--expires";
    const bool isPrevious = a == "--previous" && previous != nullptr;
    if (!isExpires && !isPrevious) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 == args->size()) return false;
    const std::string& value = (*args)[++i];
    bool& seen = isExpires ? daysSeen : previousSeen;
    if (seen) return false;
    seen = true;
    if (isExpires && !signer::parseExpiryDays(value, days)) return false;
    if (isPrevious) *previous = value;
  }
  *args = std::move(rest);
  return true;
}

// The served previous version file at `path` into *bytes, or nothing for "-".
// False after an error was printed.
bool readPrevious(const std::string& path, std::optional<std::string>* bytes) {
  bytes->reset();
  if (path == "-") return true;
  std::string read;
  if (!readFile(path, &read)) {
    error("cannot read the previous version file " + path);
    return false;
  }
  *bytes = std::move(read);
  return true;
}

// Writes `<served path>.timestamp` for the served version file, bound to the
// served previous version file (none for a first release).
int writeTimestampFor(const std::string& key_path, const std::string& served_path,
                      const std::string& served, const std::optional<std::string>& previous,
                      int days) {
  std::string timestamp, message;
  if (!signer::makeTimestamp(key_path, served, previous ? &*previous : nullptr, days, utcNow(),
                             &timestamp, &message) ||
      !signer::replaceFile(served_path + ".timestamp", timestamp, &message)) {
    return error(message);
  }
  return 0;
}

// Writes `<signed output>.chunks` when the release mode left a chunk list
// beside the plain version file.
int writeChunkListFor(const std::string& key_path, const std::string& plain_path,
                      const std::string& plain, const std::string& served,
                      const std::string& output, bool compress) {
  std::string message;
  bool written = false;
  if (!signer::publishChunkList(key_path, plain_path, plain, served, output, compress, &written,
                                &message)) {
    return error(message);
  }
  return 0;
}

// The previous version file that publish binds the timestamp to: --previous
// when given, else the file the plain version file links to, beside the
// output. "-" for a first release. Empty after an error was printed.
std::string previousForPublish(const std::string& plain, const std::string& output,
                               const std::string& given) {
  const std::string link = followedLinkOfVersionText(plain);
  if (given == "-" && !link.empty()) {
    error("the version file links to " + link +
          ": launchers would refuse its chain with a timestamp that names no previous file");
    return {};
  }
  if (!given.empty()) return given;
  if (link.empty()) return "-";
  return (std::filesystem::path(output).parent_path() / link).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "keygen" || command == "pubkey") {
    bool leading_zero = false;
    int i = 2;
    if (i < argc && std::strcmp(argv[i], "--leading-zero") == 0) {
      leading_zero = true;
      ++i;
    }
    if (i + 1 != argc) return usage();
    std::string text, message;
    bool ok = command == "keygen" ? signer::generateKey(argv[i], leading_zero, &text, &message)
                                  : signer::publicKeyText(argv[i], leading_zero, &text, &message);
    return printKeyText(ok, text, message);
  }
  if (command == "sign") {
    if (argc != 5) return usage();
    if (auto clash = outputAmongInputs({argv[4]}, {argv[2], argv[3]}); !clash.empty()) {
      return error(clash);
    }
    std::string plain, signed_bytes;
    if (int rc = signFile(argv[2], argv[3], &plain, &signed_bytes); rc != 0) return rc;
    if (!writeFile(argv[4], signed_bytes)) return error(std::string("cannot write ") + argv[4]);
    return 0;
  }
  if (command == "manifest-keygen" || command == "manifest-pubkey") {
    if (argc != 3) return usage();
    std::string text, message;
    bool ok = command == "manifest-keygen" ? signer::generateManifestKey(argv[2], &text, &message)
                                           : signer::manifestPublicText(argv[2], &text, &message);
    return printKeyText(ok, text, message);
  }
  if (command == "publish") {
    std::vector<std::string> args(argv + 2, argv + argc);
    const auto allow = std::find(args.begin(), args.end(), std::string("--allow-missing"));
    const bool allowMissing = allow != args.end();
    if (allowMissing) args.erase(allow);
    const auto compress = std::find(args.begin(), args.end(), std::string("--compress-chunks"));
    const bool compressChunks = compress != args.end();
    if (compressChunks) args.erase(compress);
    int days = 0;
    std::string given_previous;
    if (!takeTimestampOptions(&args, &days, &given_previous) || args.size() != 5) return usage();
    {
      const std::string manifestOutput = args[4] + ".manifest";
      const std::string chunksOutput = args[4] + ".chunks";
      const std::string timestampOutput = args[4] + ".timestamp";
      if (auto clash = outputAmongInputs({args[4], manifestOutput, chunksOutput, timestampOutput},
                                         {args[0], args[1], args[2]});
          !clash.empty()) {
        return error(clash);
      }
    }
    std::string plain, signed_bytes;
    if (int rc = signFile(args[0].c_str(), args[2].c_str(), &plain, &signed_bytes); rc != 0) {
      return rc;
    }
    // A release with a packet that is not there would be published as one
    // that every launcher fails to install.
    const std::vector<std::string> broken = signer::brokenPakets(plain, args[3]);
    for (const std::string& line : broken) std::cerr << "norvane-sign: " << line << "\n";
    if (!broken.empty() && !allowMissing) {
      return error("nothing published: the release is incomplete (--allow-missing publishes it "
                   "nevertheless)");
    }
    const std::string output = args[4];
    const std::string previous_path = previousForPublish(plain, output, given_previous);
    std::optional<std::string> previous;
    if (previous_path.empty() || !readPrevious(previous_path, &previous)) return 1;
    // The manifest and the timestamp first: a signed version file never
    // stands without them.
    if (int rc = writeManifestFor(args[1], output, signed_bytes, plain, args[3]); rc != 0) {
      return rc;
    }
    if (int rc = writeTimestampFor(args[1], output, signed_bytes, previous, days); rc != 0) {
      return rc;
    }
    if (int rc = writeChunkListFor(args[1], args[2], plain, signed_bytes, output, compressChunks);
        rc != 0) {
      return rc;
    }
    if (!writeFile(output, signed_bytes)) return error("cannot write " + output);
    return 0;
  }
  if (command == "timestamp") {
    std::vector<std::string> args(argv + 2, argv + argc);
    int days = 0;
    if (!takeTimestampOptions(&args, &days, nullptr) || args.size() != 3) return usage();
    std::string served;
    std::optional<std::string> previous;
    if (!readFile(args[1], &served)) return error("cannot read " + args[1]);
    if (!readPrevious(args[2], &previous)) return 1;
    return writeTimestampFor(args[0], args[1], served, previous, days);
  }
  if (command == "manifest") {
    if (argc != 6) return usage();
    if (auto clash = outputAmongInputs({std::string(argv[4]) + ".manifest"},
                                       {argv[2], argv[3], argv[4]});
        !clash.empty()) {
      return error(clash);
    }
    std::string served, plain, message;
    if (!readFile(argv[4], &served)) return error(std::string("cannot read ") + argv[4]);
    if (!signer::openSigned(rsaKeyText(argv[3]), served, &plain, &message)) {
      return error(std::string(argv[4]) + ": " + message);
    }
    return writeManifestFor(argv[2], argv[4], served, plain, argv[5]);
  }
  if (command == "manifest-local") {
    if (argc != 5) return usage();
    if (auto clash = outputAmongInputs({std::string(argv[3]) + ".manifest"}, {argv[2], argv[3]});
        !clash.empty()) {
      return error(clash);
    }
    std::string plain;
    if (!readFile(argv[3], &plain)) return error(std::string("cannot read ") + argv[3]);
    return writeManifestFor(argv[2], argv[3], plain, plain, argv[4]);
  }
  if (command == "open") {
    if (argc != 5) return usage();
    if (auto clash = outputAmongInputs({argv[4]}, {argv[2], argv[3]}); !clash.empty()) {
      return error(clash);
    }
    const std::string key = rsaKeyText(argv[2]);
    std::string signed_bytes, plain, message;
    if (!readFile(argv[3], &signed_bytes)) return error(std::string("cannot read ") + argv[3]);
    if (!signer::openSigned(key, signed_bytes, &plain, &message)) return error(message);
    if (!writeFile(argv[4], plain)) return error(std::string("cannot write ") + argv[4]);
    return 0;
  }
  return usage();
}
