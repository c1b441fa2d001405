/*
 * Checks the BLAKE3 wrappers against the b3sum command-line tool in plain, keyed and derive-key
 * modes, including extended output. Each case writes its input to a file in a private temporary
 * directory, runs b3sum on it through a shell pipe and compares hex digests. Further tests need no
 * external tool: streaming in pieces against one-shot hashing, reset, and the XOF reader against
 * seekable output.
 */
#include "vusk/vsb3/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vusk::vsb3 {
namespace {

std::string hex(ByteSpan bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string make_input(std::size_t size) {
  std::string data(size, '\0');
  // A period of 251 does not divide 64 or 1024, so blocks and chunks at different offsets hold
  // different bytes.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

// Runs b3sum over files in a private directory; the oracle for all modes.
class Blake3VersusB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vsb3-blake3-XXXXXX";
    // mkdtemp replaces the X characters in place, so the directory path is read back from the
    // pattern.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& file : files_) std::remove(file.c_str());
    // rmdir removes only an empty directory, so the files go first.
    rmdir(dir_.c_str());
  }

  std::string write_file(std::string_view content) {
    std::string path = dir_ + "/f" + std::to_string(files_.size());
    std::ofstream(path, std::ios::binary).write(content.data(),
                                                static_cast<std::streamsize>(content.size()));
    files_.push_back(path);
    return path;
  }

  // Hex digest printed by `b3sum --no-names <options> <file>`.
  std::string b3sum(const std::string& options, std::string_view input,
                    const std::string& stdin_path = "/dev/null") {
    // b3sum --keyed reads its 32-byte key from standard input, which is why stdin is redirected;
    // other modes get /dev/null.
    const std::string command = "/usr/bin/b3sum --no-names " + options + " " + write_file(input) +
                                " < " + stdin_path;
    FILE* pipe = popen(command.c_str(), "r");
    // The sentinel strings cannot equal a hex digest, so a failed run shows up as a mismatch
    // instead of an error.
    if (pipe == nullptr) return "<popen failed>";
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    if (pclose(pipe) != 0) return "<b3sum failed>";
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// One block, around the 1024-byte chunk edge, several chunks, and more than 64 chunks (over 65536
// bytes) for deeper trees.
const std::size_t kSizes[] = {0, 1, 64, 1023, 1024, 1025, 5000, 70000};

TEST_F(Blake3VersusB3sum, Plain) {
  for (const std::size_t size : kSizes) {
    const std::string input = make_input(size);
    EXPECT_EQ(hex(blake3_hash(input)), b3sum("", input)) << size;
  }
}

TEST_F(Blake3VersusB3sum, Keyed) {
  Bytes32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string key_file = write_file(as_chars(key));
  for (const std::size_t size : kSizes) {
    const std::string input = make_input(size);
    EXPECT_EQ(hex(blake3_keyed_hash(key, as_bytes(input))), b3sum("--keyed", input, key_file))
        << size;
  }
}

TEST_F(Blake3VersusB3sum, DeriveKey) {
  const std::string context = "VUSK test 2024-01-01 derive";
  for (const std::size_t size : kSizes) {
    const std::string input = make_input(size);
    EXPECT_EQ(hex(blake3_derive_key(context, as_bytes(input))),
              b3sum("--derive-key '" + context + "'", input))
        << size;
  }
}

TEST_F(Blake3VersusB3sum, ExtendedOutputInEveryMode) {
  Bytes32 key{};
  key[0] = 1;
  const std::string key_file = write_file(as_chars(key));
  // A length of 2000 spans many 64-byte output blocks, testing output well past the first block.
  for (const std::size_t length : {1u, 100u, 2000u}) {
    for (const std::size_t size : {0u, 3u, 5000u}) {
      const std::string input = make_input(size);
      struct Mode {
        Blake3Hasher hasher;
        std::string options;
        std::string stdin_path;
      };
      // Rebuilt for each input size, so every hasher starts fresh before its single update.
      Mode modes[] = {
          {Blake3Hasher::plain(), "", "/dev/null"},
          {Blake3Hasher::keyed(key), "--keyed", key_file},
          {Blake3Hasher::derive_key("ctx"), "--derive-key ctx", "/dev/null"},
      };
      for (auto& mode : modes) {
        mode.hasher.update(input);
        std::vector<std::uint8_t> out(length);
        mode.hasher.finalize_xof(0, out);
        EXPECT_EQ(hex(out),
                  b3sum(mode.options + " --length " + std::to_string(length), input,
                        mode.stdin_path))
            << mode.options << " length " << length << " size " << size;
      }
    }
  }
}

TEST(Blake3Hasher, StreamingMatchesOneShot) {
  const std::string input = make_input(9000);
  for (const std::size_t piece : {1u, 7u, 64u, 1000u, 4096u}) {
    auto hasher = Blake3Hasher::plain();
    // substr clamps at the end, so the last piece may be shorter than the rest.
    for (std::size_t at = 0; at < input.size(); at += piece)
      hasher.update(std::string_view(input).substr(at, piece));
    EXPECT_EQ(hasher.finalize(), blake3_hash(input)) << piece;
  }
  auto hasher = Blake3Hasher::plain();
  hasher.update(input);
  // After reset the plain hasher must give the hash of empty input, as though the 9000 bytes had
  // never been added.
  hasher.reset();
  EXPECT_EQ(hasher.finalize(), blake3_hash(std::string_view()));
}

TEST(Blake3Hasher, XofReaderMatchesSeekableOutput) {
  auto hasher = Blake3Hasher::derive_key("context");
  hasher.update("material");
  std::vector<std::uint8_t> whole(700);
  hasher.finalize_xof(0, whole);
  Bytes32 first;
  std::copy(whole.begin(), whole.begin() + 32, first.begin());
  // The 32-byte hash must equal the first 32 bytes of the extended output.
  EXPECT_EQ(hasher.finalize(), first);

  Blake3Xof reader = hasher.xof();
  // Updating the hasher after taking the reader must leave the reader's stream unchanged.
  hasher.update("more input does not affect the reader");
  std::vector<std::uint8_t> pieces;
  for (const std::size_t size : {32u, 1u, 63u, 100u, 200u, 304u}) {
    std::vector<std::uint8_t> part(size);
    reader.read(part);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  // The piece sizes add up to 32 + 1 + 63 + 100 + 200 + 304 = 700, matching the whole buffer.
  EXPECT_EQ(reader.position(), 700u);
  EXPECT_EQ(pieces, whole);

  std::vector<std::uint8_t> middle(50);
  // A fresh hasher seeking to offset 333 must give bytes 333 to 382 of the stream without reading
  // the bytes before them.
  Blake3Hasher::derive_key("context").update("material").finalize_xof(333, middle);
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), whole.begin() + 333));
}

}  // namespace
}  // namespace vusk::vsb3
