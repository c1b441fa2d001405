/*
 * Tests the low-level reply helpers. check_null_error turns ERROR or FATAL data into an error
 * whose display text is checked. packet_end reports a packet's length, "need more bytes" or an
 * error for a partial buffer. The file also checks mark_error_text, the seal check against a
 * repository key, and the reply_data and accept_packet path.
 */
#include "vusk/client/reply_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client::internal {
namespace {

// Wraps the text in a Null packet with a Status header, the form in which errors arrive.
std::string null_data(std::string_view data) {
  return packet::create_null_with_headers({{"Status", "x"}}, data).value();
}

struct NullCase {
  const char* label;
  std::string data;
  std::string result;  // "" for no error, else the display text
};

TEST(CheckNullError, Table) {
  // ERROR shows only the text after the code word, which here repeats the code. FATAL shows FATAL,
  // the code, a colon and the rest, with the trailing newline dropped. Either word without a
  // following blank is plain data.
  const std::vector<NullCase> cases = {
      {"error word once", "ERROR NOT_FOUND NOT_FOUND: no such packet", "NOT_FOUND: no such packet"},
      {"fatal", "FATAL INTERNAL exchange x\n", "FATAL INTERNAL: exchange x"},
      {"fatal keeps lower-case prefix", "FATAL INVALID prefix: WATCH requires coordinate argument",
       "FATAL INVALID: prefix: WATCH requires coordinate argument"},
      {"ERROR without blank", "ERROR", ""},
      {"five bytes", "FATAL", ""},
      {"bare fatal", "FATAL ", "FATAL : "},
      {"plain", "hello", ""},
      {"not utf-8", std::string("\xff\xfe", 2), "packet error: invalid UTF-8 in error response: "},
  };
  for (const NullCase& c : cases) {
    auto r = check_null_error(c.data);
    const std::string got = r ? "" : r.error().to_string();
    // The invalid UTF-8 case has detail after the colon that is not fixed here, so only its prefix
    // is compared.
    if (c.result.ends_with(": ") && c.result.starts_with("packet error")) {
      EXPECT_TRUE(got.starts_with(c.result)) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.label;
    }
  }
}

struct EndCase {
  const char* label;
  std::string buffer;
  std::string expected;  // "more", a size, or the error text
};

TEST(PacketEnd, Table) {
  const std::string blob = packet::create_blob("abc").value();
  const std::string mark = "\xF0\x9F\x96\xA7";
  const std::vector<EndCase> cases = {
      {"whole", blob, std::to_string(blob.size())},
      {"with more after", blob + blob, std::to_string(blob.size())},
      {"head not done", blob.substr(0, 10), "more"},
      {"data not done", blob.substr(0, blob.size() - 1), "more"},
      {"bad length line", mark + ": 0.H3\nData-Length: x\n\n", "packet error: Invalid Data-Length value"},
      {"not data-length", mark + ": 0.H3\nFoo: 1\n\n",
       "packet error: Previous line before \\n\\n is not Data-Length"},
      {"too large", mark + ": 0.H3\nData-Length: 99999999999\n\n",
       "packet error: reply Data-Length 99999999999 exceeds 35651584 bytes"},
      {"endless head", mark + std::string(600000, 'a'), "packet error: reply head exceeds 541200 bytes"},
  };
  for (const EndCase& c : cases) {
    auto r = packet_end(c.buffer);
    // Folds the three outcomes into one string: the error text, "more" for an empty optional, or
    // the packet length.
    const std::string got = !r ? r.error().to_string() : (*r ? std::to_string(**r) : "more");
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST(MarkErrorText, ShowsHex) {
  // mark_error_text puts the offending leading bytes in brackets after the fixed prefix.
  EXPECT_EQ(mark_error_text("HTTP"), "expected packet mark, got: [48, 54, 54, 50]");
}

TEST(ReplySeal, OnlyTheRepositoryKeyPasses) {
  const auto repo = packet::generate_signing_verifying_pair();
  const auto other = packet::generate_signing_verifying_pair();
  const auto seal = [](const std::string& key) {
    return packet::read_packet(packet::create_seal(key, "repo", "LIST", "home/0",
                                                   "0000000037:000000000", {}, "a\n")
                                   .value())
        .value();
  };
  EXPECT_TRUE(check_reply_seal(seal(repo.signing_key), repo.verification_key));
  EXPECT_FALSE(check_reply_seal(seal(other.signing_key), repo.verification_key));
  // With "0" as the repository key, a seal made with another key is accepted.
  EXPECT_TRUE(check_reply_seal(seal(other.signing_key), "0"));
  const packet::Packet reply = seal(repo.signing_key);
  auto data = reply_data(reply);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "a\n");
  auto blob = packet::read_packet(packet::create_blob("x").value()).value();
  EXPECT_EQ(reply_data(blob).error().message(), "expected Seal or Null response, got Blob");
  // With no key given, accept_packet still turns an ERROR Null reply into an error, and its
  // display gives the code once.
  EXPECT_EQ(accept_packet(null_data("ERROR FORBIDDEN FORBIDDEN: no"), std::nullopt).error().to_string(),
            "FORBIDDEN: no");
}

}  // namespace
}  // namespace vusk::client::internal
