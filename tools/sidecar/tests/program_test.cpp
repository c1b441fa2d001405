/*
 * Runs the built vusk-sidecar binary end to end in a temporary directory and checks its exit
 * status, stderr and stdout exactly. The SidecarProgram fixture spawns the binary, keeps every
 * run's combined output, and in TearDown checks that none holds the password, the generated
 * signing key or the derived ring2 key. The tests cover argument errors in the order they are
 * checked, the key forms, plain versus chunked sidecars by size, header ordering, verification
 * failures, the cap on sidecar size, and a pktcheck run over a rebuilt seal.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vusk/client/auth.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/sidecar/format.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::sidecar {
namespace {

using testsupport::Ran;

// Printed on stderr (report places it in err), with status 1 when no subcommand is given and
// status 0 for -h or --help.
const std::string kUsage =
    "Usage: vusk-sidecar <command> [options]\n"
    "\n"
    "Commands:\n"
    "  create <file> [//group/app/location] -k KEY   Create .sH3 sidecar\n"
    "  verify <file> [<sidecar>]                     Verify file against .sH3 sidecar\n";
// Passed with -t so the TAI written into the sidecar can be compared exactly.
const std::string kTai = "1700000037:000000001";
const std::string kPassword = "pw-Secret-42";

// The signing key derived from "g/u|" plus the password, computed once per process. It lets
// KeyForms predict the verification key for "ring2:g/u|<password>", and it lets TearDown search
// every output for it.
const std::string& ring2_signing_key() {
  static const std::string key(
      client::auth::derive_ring2_adhoc_signing_key("g/u|" + kPassword).value().view());
  return key;
}

class SidecarProgram : public ::testing::Test {
 protected:
  // The working directory is the temp dir, so relative outputs such as "-o one.sH3" land there.
  // stdout and stderr are joined into outputs_ for the leak check.
  Ran sidecar(std::vector<std::string> args) {
    testsupport::Spawn spawn;
    spawn.program = SIDECAR_BINARY;
    spawn.args = std::move(args);
    spawn.cwd = dir.path();
    Ran ran = testsupport::run(spawn);
    outputs_.push_back(ran.out + ran.err);
    return ran;
  }
  // No output of any run holds a key, password or derived key used here.
  void TearDown() override {
    // Covers only runs made through sidecar(); the pktcheck spawn in PktcheckAcceptsTheRebuiltSeal
    // is not recorded.
    for (const std::string& output : outputs_) {
      for (const std::string& secret : {kPassword, keys.signing_key, ring2_signing_key()}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
      }
    }
  }
  std::vector<std::string> outputs_;
  // Creates a file of `size` bytes; gives its path.
  std::string file(const std::string& name, std::size_t size, char fill = 'x') {
    return dir.write_file(name, std::string(size, fill));
  }
  // Reads the whole file in binary mode so its bytes, including any CR, reach the parser
  // unchanged.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // value() requires the sidecar to parse; every caller expects a sidecar the binary wrote.
  Sidecar sidecar_of(const std::string& path) { return parse_sidecar(read(path)).value(); }
  std::vector<std::string> header_names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& h : sidecar_of(path).custom_headers) names.push_back(h.name);
    return names;
  }

  // Each test gets its own temp dir and a freshly generated key pair, so sidecars and keys never
  // carry over between tests.
  testsupport::TempDir dir{"vusk-sidecar-test"};
  const packet::KeyTexts keys = packet::generate_signing_verifying_pair();
};

// err comes before out because most expected runs write only to stderr.
Ran report(int status, std::string err, std::string out = "") {
  return Ran{status, std::move(out), std::move(err)};
}

// All three fields must match, and the label names the failing run.
void expect_ran(const Ran& got, const Ran& expected, const std::string& label) {
  EXPECT_EQ(got.status, expected.status) << label;
  EXPECT_EQ(got.err, expected.err) << label;
  EXPECT_EQ(got.out, expected.out) << label;
}

// Help flags exit 0 and a bare call exits 1, both with the usage text. An unknown or incomplete
// subcommand prints a single error line.
TEST_F(SidecarProgram, EntryAndUsage) {
  expect_ran(sidecar({}), report(1, kUsage), "no subcommand");
  expect_ran(sidecar({"-h"}), report(0, kUsage), "-h");
  expect_ran(sidecar({"--help"}), report(0, kUsage), "--help");
  expect_ran(sidecar({"sign"}), report(1, "Error: unknown subcommand: sign\n"), "unknown");
  expect_ran(sidecar({"verify"}), report(1, "Error: usage: vusk-sidecar verify <file> [<sidecar>]\n"),
             "verify without file");
}

struct CreateErrorCase {
  const char* label;
  std::vector<std::string> args;
  std::string message;
};

// Each error of preparing a creation, with the one before it passed.
TEST_F(SidecarProgram, CreateErrorsInOrder) {
  // A 10-byte file that exists, so file errors only come from the rows that name other paths.
  const std::string f = file("f", 10);
  const std::string& k = keys.signing_key;
  // Where a key or password appears in a message, its secret part is replaced by "<redacted>".
  // "ring1:team" has no '|', so it is echoed whole. The option errors come first, then the
  // coordinate, the key and the missing coordinate parts, then the header and chunk-size parsing.
  // Reading the file comes before the header-order and reserved-header checks, which is why a
  // directory fails even with the bad key "&.bad".
  const std::vector<CreateErrorCase> cases = {
      {"unknown option", {"create", f, "--bogus"}, "Unrecognized option: 'bogus'"},
      {"key twice", {"create", f, "-k", k, "-k", k}, "Option 'key' given more than once"},
      {"group twice", {"create", f, "-g", "g", "--group", "h", "-k", k},
       "Option 'group' given more than once"},
      {"missing argument", {"create", f, "-k"}, "Argument to option 'k' missing"},
      {"no file", {"create", "-k", k}, "usage: vusk-sidecar create <file> [-k KEY] [//group/app/location]"},
      {"bad coordinate", {"create", f, "//g/a/l{"}, "invalid coordinate: URC cannot contain curly braces"},
      {"no key", {"create", f, "//g/a/l"}, "missing required flag: -k/--key"},
      {"ring1 password", {"create", f, "//g/a/l", "-k", "ring1:team|" + kPassword},
       "ring1 adhoc signers are not accepted here. Use an explicit signing key: ring1:team|<redacted>"},
      {"ring1 without bar", {"create", f, "//g/a/l", "-k", "ring1:team"},
       "ring1 adhoc signers are not accepted here. Use an explicit signing key: ring1:team"},
      {"ring1 key", {"create", f, "//g/a/l", "-k", "ring1:team|" + k},
       "ring1 adhoc signers are not accepted here. Use an explicit signing key: ring1:team|<redacted>"},
      {"bad key", {"create", f, "//g/a/l", "-k", kPassword},
       "invalid signing key format: expected &.<b64a>.H3, got: <redacted>"},
      {"bad key after #", {"create", f, "//g/a/l", "-k", "label#" + kPassword},
       "invalid key after '#': expected &.<b64a>.H3, got: <redacted>"},
      {"bad ring2", {"create", f, "//g/a/l", "-k", "ring2:g|" + kPassword},
       "invalid ring2 signer: ring2 explicit signer must be ring2:<group>|&.<key>.H3"},
      {"contextual without group", {"create", f, "-k", "ring2:/u|" + kPassword},
       "ring2:/<user>|<pass> requires a target group (use -g or provide a coordinate)"},
      {"no group", {"create", f, "-k", k}, "missing group: use -g/--group or provide a coordinate"},
      {"no app", {"create", f, "-k", k, "-g", "g"}, "missing app: use -a/--app or provide a coordinate"},
      {"no location", {"create", f, "-k", k, "-g", "g", "-a", "a"},
       "missing location: use -l/--location or provide a coordinate"},
      {"bad header", {"create", f, "//g/a/l", "-k", k, "-H", "X:y"},
       "header must be 'Name: Value', got: X:y"},
      {"chunk size not a number", {"create", f, "//g/a/l", "-k", k, "--chunk-size", "1k"},
       "invalid --chunk-size: invalid digit found in string"},
      {"chunk size empty", {"create", f, "//g/a/l", "-k", k, "--chunk-size", ""},
       "invalid --chunk-size: cannot parse integer from empty string"},
      {"chunk size too large", {"create", f, "//g/a/l", "-k", k, "--chunk-size", "18446744073709551616"},
       "invalid --chunk-size: number too large to fit in target type"},
      {"chunk size 0", {"create", f, "//g/a/l", "-k", k, "--chunk-size", "+0"}, "--chunk-size must be > 0"},
      {"missing file", {"create", "nofile", "//g/a/l", "-k", k}, "No such file or directory (os error 2)"},
      {"hash address gives an empty location", {"create", f, "////B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3", "-k", k, "-g", "g", "-a", "a"},
       "Invalid Location: empty"},
      {"coordinate before the file", {"create", "//g/a/l", f, "-k", k, "-g", "g", "-a", "a", "-l", "l"},
       "No such file or directory (os error 2)"},
      {"unreadable file before the writer's tests", {"create", dir.path(), "//g/a/l", "-k", "&.bad"},
       "Is a directory (os error 21)"},
      {"unsorted headers", {"create", f, "//g/a/l", "-k", k, "-H", "B: 1", "-H", "A: 2"},
       "Headers must be sorted: 'A' must come after 'B'"},
      {"reserved header", {"create", f, "//g/a/l", "-k", k, "-H", "TAI: 1"}, "Reserved header name: TAI"},
      {"reserved in chunked mode", {"create", f, "//g/a/l", "-k", k, "--chunk-size", "5", "-H", "Content-Total-Length: 1"},
       "reserved header in chunked mode: Content-Total-Length"},
  };
  // Every failing run exits 1 with a single "Error: " line and nothing on stdout.
  for (const CreateErrorCase& c : cases) {
    expect_ran(sidecar(c.args), report(1, "Error: " + c.message + "\n"), c.label);
  }
  // None of the failed runs left a sidecar beside f.
  EXPECT_FALSE(std::ifstream(f + ".sH3").good());
}

// -g overrides the group taken from the coordinate, while app and location still come from it.
TEST_F(SidecarProgram, CoordinateAndOptionPrecedence) {
  const std::string f = file("f", 3);
  ASSERT_EQ(sidecar({"create", f, "//g/a/l", "-g", "h", "-k", keys.signing_key, "-t", kTai}).status, 0);
  const Sidecar s = sidecar_of(f + ".sH3");
  EXPECT_EQ(s.group + "/" + s.app + "/" + s.location + " " + s.tai, "h/a/l " + kTai);
  // With no sidecar argument, verify uses f + ".sH3". On success it prints "ok", the Seal-By
  // verification key and the //group/app/location coordinate.
  expect_ran(sidecar({"verify", f}), report(0, "", "ok " + keys.verification_key + " //h/a/l\n"), "verify");
}

struct KeyFormCase {
  const char* label;
  std::vector<std::string> args;  // after the file
  std::string expected_key;       // Seal-By
};

// On success, create prints the path of the sidecar it wrote. Verify must report the verification
// key that matches the signer. "ring2:other|<key>" signs with the given key whatever the group.
// The contextual form with -g g yields the same key as "ring2:g/u|<password>".
TEST_F(SidecarProgram, KeyForms) {
  const std::string f = file("f", 5);
  const std::string& ring2_key = ring2_signing_key();
  // Decodes the derived signing key to its bytes and gets the matching verification key for the
  // two ring2 password rows.
  const std::string ring2_vkey =
      packet::get_verification_key(vsb3::t_b64a_h3_decode(ring2_key)->bytes).value();
  const std::vector<KeyFormCase> cases = {
      {"signing key", {"-k", keys.signing_key}, keys.verification_key},
      {"label#key", {"-k", "me#" + keys.signing_key}, keys.verification_key},
      {"ring2 with key", {"-k", "ring2:other|" + keys.signing_key}, keys.verification_key},
      {"ring2 ad hoc", {"-k", "ring2:g/u|" + kPassword}, ring2_vkey},
      {"ring2 contextual with -g", {"-k", "ring2:/u|" + kPassword, "-g", "g"}, ring2_vkey},
  };
  for (const KeyFormCase& c : cases) {
    // The coordinate goes right after the file, followed by the case's own options.
    std::vector<std::string> args = {"create", f, "//g/a/l"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_ran(sidecar(args), report(0, "", f + ".sH3\n"), c.label);
    expect_ran(sidecar({"verify", f}), report(0, "", "ok " + c.expected_key + " //g/a/l\n"), c.label);
  }
}

struct SizeCase {
  const char* label;
  std::size_t size;
  std::vector<std::string> options;
  std::size_t chunks;  // 0: plain
};

// A file no larger than the chunk size (32 MiB when none is given) gets a plain sidecar with no
// Chunk+Link headers. One byte more gives one Chunk+Link per chunk, so 1001 bytes at chunk size
// 1000 give two. An empty file stays plain even at chunk size 1.
TEST_F(SidecarProgram, PlainOrChunkedBySize) {
  const std::vector<SizeCase> cases = {
      {"empty file", 0, {"--chunk-size", "1"}, 0},
      {"at the chunk size", 1000, {"--chunk-size", "1000"}, 0},
      {"one byte above", 1001, {"--chunk-size", "1000"}, 2},
      {"at 32 MiB", 33554432, {}, 0},
      {"one byte above 32 MiB", 33554433, {}, 2},
      {"510 chunks", 510, {"--chunk-size", "1"}, 510},
  };
  for (const SizeCase& c : cases) {
    // The same name is rewritten for each case, so each create overwrites f and its sidecar.
    const std::string f = file("f", c.size);
    std::vector<std::string> args = {"create", f, "//g/a/l", "-k", keys.signing_key};
    args.insert(args.end(), c.options.begin(), c.options.end());
    expect_ran(sidecar(args), report(0, "", f + ".sH3\n"), c.label);
    const Sidecar s = sidecar_of(f + ".sH3");
    std::size_t links = 0;
    // Counts the chunk headers. Chunked mode also adds other headers, so the size of
    // custom_headers alone would be wrong.
    for (const auto& h : s.custom_headers) links += h.name == "Chunk+Link" ? 1 : 0;
    EXPECT_EQ(links, c.chunks) << c.label;
    if (c.chunks == 0) {
      // A plain sidecar's blob hash covers the whole content.
      EXPECT_EQ(s.blob_hash, packet::blob_hash_text(std::string(c.size, 'x'))) << c.label;
    } else {
      // A chunked sidecar's blob hash is that of the empty string, since the content is described
      // by its chunk headers instead.
      EXPECT_EQ(s.blob_hash, packet::blob_hash_text("")) << c.label;
    }
    expect_ran(sidecar({"verify", f}), report(0, "", "ok " + keys.verification_key + " //g/a/l\n"),
               c.label);
  }
}

// The text before the first space in each Chunk+Link value is a half-open byte range. 33554433
// bytes at the default size split into 0..33554432 and 33554432..33554433, so the last chunk holds
// one byte.
TEST_F(SidecarProgram, ChunkBoundariesAndLimits) {
  const std::string over = file("over", 33554433);
  const std::string& k = keys.signing_key;
  ASSERT_EQ(sidecar({"create", over, "//g/a/l", "-k", k}).status, 0);
  std::vector<std::string> links;
  for (const auto& h : sidecar_of(over + ".sH3").custom_headers) {
    if (h.name == "Chunk+Link") links.push_back(h.value.substr(0, h.value.find(' ')));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"0..33554432", "33554432..33554433"}));

  // --no-chunk forbids splitting, so a file over the limit is refused.
  expect_ran(sidecar({"create", over, "//g/a/l", "-k", k, "--no-chunk"}),
             report(1, "Error: file exceeds blob limit and --no-chunk is set\n"), "--no-chunk");
  // A chunk size above the file size keeps the file plain, which then hits the 32 MiB data limit.
  expect_ran(sidecar({"create", over, "//g/a/l", "-k", k, "--chunk-size", "40000000"}),
             report(1, "Error: Data size exceeds 33554432 byte limit\n"), "plain above the limit");
  // Chunked mode adds Content-Hash-Full and Content-Total-Length besides the Chunk+Link headers.
  // So 510 chunks give 512 headers and pass, but 511 give 513 and fail. 509 chunks plus two -H
  // headers also give 513.
  const std::string f511 = file("f511", 511);
  expect_ran(sidecar({"create", f511, "//g/a/l", "-k", k, "--chunk-size", "1"}),
             report(1, "Error: Too many extra headers (max 512)\n"), "511 chunks");
  const std::string f509 = file("f509", 509);
  expect_ran(sidecar({"create", f509, "//g/a/l", "-k", k, "--chunk-size", "1", "-H", "Zeta: 1",
                      "-H", "Zeta: 2"}),
             report(1, "Error: Too many extra headers (max 512)\n"), "509 chunks and two headers");
}

// Custom headers and the chunk headers end up in one list ordered by name: "Alpha" first, then the
// three Chunk+Link headers for 30 bytes at 10, then the Content-* headers, then "Zeta".
TEST_F(SidecarProgram, HeadersAroundTheChunkHeaders) {
  const std::string f = file("f", 30);
  ASSERT_EQ(sidecar({"create", f, "//g/a/l", "-k", keys.signing_key, "--chunk-size", "10", "-H",
                     "Alpha: 1", "-H", "Zeta: 2"})
                .status,
            0);
  EXPECT_EQ(header_names(f + ".sH3"),
            (std::vector<std::string>{"Alpha", "Chunk+Link", "Chunk+Link", "Chunk+Link",
                                      "Content-Hash-Full", "Content-Total-Length", "Zeta"}));
}

// A changed plain file fails the seal check itself, since its blob hash no longer matches the
// signed one. For chunked files, a change in length is reported by Content-Total-Length before any
// chunk hash, and a changed byte names its chunk with its range.
TEST_F(SidecarProgram, VerifyFailures) {
  const std::string& k = keys.signing_key;
  const std::string plain = dir.write_file("plain", "hello world");
  ASSERT_EQ(sidecar({"create", plain, "//g/a/l", "-k", k}).status, 0);
  const std::string chunked = dir.write_file("chunked", "0123456789abcdefghij");
  ASSERT_EQ(sidecar({"create", chunked, "//g/a/l", "-k", k, "--chunk-size", "10"}).status, 0);

  dir.write_file("plain", "hello World");
  expect_ran(sidecar({"verify", plain}),
             report(1, "Error: verifying reconstructed seal packet\n\nCaused by:\n    Invalid Seal markline or hash\n"),
             "changed byte");

  dir.write_file("chunked", "0123456789abcdefghijk");
  expect_ran(sidecar({"verify", chunked}),
             report(1, "Error: Content-Total-Length mismatch: expected 20, file is 21 bytes\n"),
             "grown file");

  dir.write_file("chunked", "0123456789abcdefghiJ");
  expect_ran(sidecar({"verify", chunked}), report(1, "Error: chunk 1 (10..20): hash mismatch\n"),
             "changed chunk");

  // Restores the original content so that only the edited sidecar line can cause the next failure.
  dir.write_file("chunked", "0123456789abcdefghij");
  std::string text = read(chunked + ".sH3");
  const std::string empty_blob = packet::blob_hash_text("");
  // rfind picks the last occurrence of the empty-blob hash, the blob markline at the end.
  // Replacing it with the hash of "x" breaks the seal.
  text.replace(text.rfind(empty_blob), empty_blob.size(), packet::blob_hash_text("x"));
  dir.write_file("bad.sH3", text);
  expect_ran(sidecar({"verify", chunked, dir.path() + "/bad.sH3"}),
             report(1, "Error: verifying reconstructed seal packet\n\nCaused by:\n    Invalid Seal markline or hash\n"),
             "bad empty-blob line");

  // The missing default sidecar is named with ".sH3" appended, and the OS error follows under
  // "Caused by:".
  expect_ran(sidecar({"verify", dir.path() + "/none"}),
             report(1, "Error: reading sidecar " + dir.path() +
                           "/none.sH3\n\nCaused by:\n    No such file or directory (os error 2)\n"),
             "missing sidecar");
}

// Sidecars are read up to 1 MiB. /dev/zero shows that reading stops at the cap instead of running
// on forever. A file of exactly 1048576 bytes is read and parsed, but its single line is too long
// to be quoted.
TEST_F(SidecarProgram, VerifyReadsAtMostAMebibyteOfSidecar) {
  const std::string f = dir.write_file("f", "content");
  struct Case {
    const char* label;
    std::string sidecar;
    std::string err;
  };
  const std::string at_limit = dir.write_file("at-limit.sH3", std::string(1 << 20, 'j'));
  const std::string over = dir.write_file("over.sH3", std::string((1 << 20) + 1, 'j'));
  const std::vector<Case> cases = {
      {"an endless device", "/dev/zero",
       "Error: reading sidecar /dev/zero\n\nCaused by:\n    larger than 1048576 bytes\n"},
      {"one byte over", over,
       "Error: reading sidecar " + over + "\n\nCaused by:\n    larger than 1048576 bytes\n"},
      {"at the cap, junk is not echoed", at_limit,
       "Error: parsing sidecar " + at_limit +
           "\n\nCaused by:\n    expected markline, got: <a line of 1048576 bytes, not shown>\n"},
  };
  for (const Case& c : cases) {
    expect_ran(sidecar({"verify", f, c.sidecar}), report(1, c.err), c.label);
  }
}

// Each sparse file is verified against the empty file's sidecar. At exactly 33554432 bytes the
// content is hashed and fails the seal check. Above that, the size alone is reported in the error
// rather than a hash mismatch.
TEST_F(SidecarProgram, APlainSidecarNeverCoversContentOverTheDataLimit) {
  const std::string empty = file("empty", 0);
  ASSERT_EQ(sidecar({"create", empty, "//g/a/l", "-k", keys.signing_key}).status, 0);
  const std::string ok = "ok " + keys.verification_key + " //g/a/l\n";
  const std::string mismatch =
      "Error: verifying reconstructed seal packet\n\nCaused by:\n    Invalid Seal markline or "
      "hash\n";
  auto over = [](const char* size) {
    return fmt::format("Error: file exceeds blob limit: {} bytes, a plain sidecar signs at most "
                       "33554432\n",
                       size);
  };
  struct Case {
    const char* label;
    std::uintmax_t size;
    Ran want;
  };
  const std::vector<Case> cases = {
      {"empty", 0, report(0, "", ok)},
      {"at the limit", 33554432, report(1, mismatch)},
      {"one byte over", 33554433, report(1, over("33554433"))},
      {"40 MB", 40000000, report(1, over("40000000"))},
  };
  for (const Case& c : cases) {
    const std::string f = file("f", 0);
    // resize_file grows the empty file to c.size.
    std::filesystem::resize_file(f, c.size);  // sparse: zeros, never written
    expect_ran(sidecar({"verify", f, empty + ".sH3"}), c.want, c.label);
  }
}

// The contextual "ring2:/u|<password>" with -g g resolves to the same signer as
// "ring2:g/u|<password>". Since -g also overrides the //x coordinate, both verify outputs read
// "//g/a/l" with the same key.
TEST_F(SidecarProgram, ContextualAndAdhocNameTheSameKey) {
  const std::string f = file("f", 4);
  // -o writes the sidecar to a path relative to the temp dir, which is why verify names it through
  // dir.path().
  ASSERT_EQ(sidecar({"create", f, "//g/a/l", "-k", "ring2:g/u|" + kPassword, "-o", "one.sH3"}).status, 0);
  ASSERT_EQ(sidecar({"create", f, "//x/a/l", "-k", "ring2:/u|" + kPassword, "-g", "g", "-o", "two.sH3"}).status, 0);
  const Ran one = sidecar({"verify", f, dir.path() + "/one.sH3"});
  const Ran two = sidecar({"verify", f, dir.path() + "/two.sH3"});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.out, two.out);
}

// The seal rebuilt from the sidecar and the content goes to pktcheck --verify on stdin. pktcheck
// must accept its signature and report the same Seal-By as the sidecar's signer.
TEST_F(SidecarProgram, PktcheckAcceptsTheRebuiltSeal) {
  const std::string content = "pktcheck me";
  const std::string f = dir.write_file("f", content);
  ASSERT_EQ(sidecar({"create", f, "//g/a/l", "-k", keys.signing_key}).status, 0);
  const std::string seal = rebuild_seal(sidecar_of(f + ".sH3"), content);
  testsupport::Spawn spawn;
  spawn.program = PKTCHECK_BINARY;
  spawn.args = {"--verify"};
  spawn.input = seal;
  const Ran ran = testsupport::run(spawn);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Signature valid\nSeal-By: " + keys.verification_key + "\n");
}

// "&.notakey" plus the 12-character password is 21 characters, and the message gives only that
// length, never the text.
TEST_F(SidecarProgram, MalformedKeysAreRedacted) {
  const std::string f = file("f", 1);
  expect_ran(sidecar({"create", f, "//g/a/l", "-k", "&.notakey" + kPassword}),
             report(1, "Error: Invalid input size: Expected 48 chars, got 21\n"), "bad &. key");
}

}  // namespace
}  // namespace vusk::sidecar
