/*
 * Google Test cases for the packet builders: the exact bytes of Blob, Plex, Seal and Null packets,
 * the data and header limits, the message each refused input gives, and which check runs first.
 * Many cases read built packets back with read_packet_view, so builder and reader must agree on
 * every accepted input. Seal signatures differ between signings, so Seal tests compare everything
 * but the signature and verify it instead. The offsets used throughout follow from a 55-byte mark
 * line, then a 58-byte Seal-By line and a 97-byte Seal-Sig line.
 */
#include "vusk/packet/build.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet_test_support.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

using namespace vusk::packet::testing;

// Fixes the coordinates and TAI, so each test varies only the extra headers and the data.
Result<std::string> plex_with(std::vector<HeaderPair> headers, std::string_view data = "d") {
  return create_plex("g", "a", "l", kTai, headers, data);
}

// The extra header lines of a Plex, in packet order.
std::vector<std::string> extra_lines(const std::string& plex_bytes) {
  // Reads the packet back rather than parsing the bytes by hand, so the order shown is what the
  // reader reports.
  auto packet = read_packet_view(plex_bytes).value();
  std::vector<std::string> out;
  for (const HeaderPair& h : packet.unpack().custom_headers()) {
    out.push_back(std::string(h.name) + "=" + std::string(h.value));
  }
  return out;
}

// Turns success into "accepted", so tables of cases can list successes and error messages in one
// column.
std::string message_of(const Result<std::string>& result) {
  return result ? std::string("accepted") : result.error().message();
}

TEST(CreateBlob, EmptyBlobIsExactly71Bytes) {
  // 71 bytes are the 55-byte mark line, "Data-Length: 0\n" (15 bytes) and the blank line's LF.
  EXPECT_EQ(create_blob("").value(),
            kM + ": B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3\nData-Length: 0\n\n");
}

TEST(CreateBlob, HashCoversLengthLineBlankLineAndData) {
  // Data holding a blank line and mark-like text is taken as is; the hash is over the length line,
  // blank line and data, never the mark line.
  const std::string data = "x\n\n" + kM + ": B.not a line\n";
  const std::string packet = create_blob(data).value();
  const std::string body = "Data-Length: " + std::to_string(data.size()) + "\n\n" + data;
  const std::string_view pieces[] = {body};
  EXPECT_EQ(packet, kM + ": " + calculate_hash('B', pieces) + "\n" + body);
}

// Data limits at both sides of each edge; the builders share one message each.
TEST(Builders, DataLimits) {
  const std::string max_blob(kMaxData, 'b');
  const std::string over_blob(kMaxData + 1, 'b');
  // 23 bytes is "Data-Length: " (13), the eight digits of a 32 MiB size and two LFs.
  EXPECT_EQ(create_blob(max_blob).value().size(), 55 + 23 + kMaxData);
  EXPECT_EQ(message_of(create_blob(over_blob)), "Data size exceeds 32 MiB limit");
  EXPECT_EQ(message_of(plex_with({}, over_blob)), "Data size exceeds 32 MiB limit");
  EXPECT_EQ(message_of(create_seal(test_signing_key(), "g", "a", "l", kTai, {}, over_blob)),
            "Data size exceeds 32 MiB limit");

  const std::string max_null(kMaxNullData, 'n');
  const std::string over_null(kMaxNullData + 1, 'n');
  // Null packets have their own, larger limit, with its own message.
  EXPECT_TRUE(create_null_with_headers({}, max_null));
  EXPECT_EQ(message_of(create_null_with_headers({}, over_null)), "Data size exceeds 34 MiB limit");

  // A STORE request carries a whole packet: up to the Null's 34 MiB.
  EXPECT_TRUE(create_store_request_seal(test_signing_key(), "g", "a", "l", kTai, {}, max_null));
  EXPECT_EQ(message_of(create_store_request_seal(test_signing_key(), "g", "a", "l", kTai, {}, over_null)),
            "Data size exceeds 34 MiB limit");
}

TEST(CreatePlex, ExtraHeadersAreSortedStably) {
  // Equal names keep their input order: X=2 stays before X=1.
  EXPECT_EQ(extra_lines(plex_with({{"Z", "1"}, {"A", "2"}, {"M", "3"}}).value()),
            (std::vector<std::string>{"A=2", "M=3", "Z=1"}));
  EXPECT_EQ(extra_lines(plex_with({{"X", "2"}, {"B", "b"}, {"X", "1"}}).value()),
            (std::vector<std::string>{"B=b", "X=2", "X=1"}));
  // Bytewise: upper case before lower case, shorter prefix first.
  EXPECT_EQ(extra_lines(plex_with({{"b", "1"}, {"Ba", "2"}, {"B", "3"}}).value()),
            (std::vector<std::string>{"B=3", "Ba=2", "b=1"}));
}

TEST(CreatePlex, HeaderCountAndLineLengthLimits) {
  std::vector<std::string> names;
  // Names H1000 to H1512 are distinct and already sorted, so only the count can fail: 512 pass,
  // 513 do not.
  for (int i = 0; i < 513; ++i) names.push_back("H" + std::to_string(1000 + i));
  std::vector<HeaderPair> headers;
  for (const auto& name : names) headers.push_back({name, "v"});
  headers.pop_back();
  EXPECT_TRUE(plex_with(headers));
  headers.push_back({names.back(), "v"});
  EXPECT_EQ(message_of(plex_with(headers)), "Too many extra headers");
  // Refused before any single header is looked at.
  const std::vector<HeaderPair> bad(513, HeaderPair{"", ""});
  // Empty names would fail their own check, so getting the count message shows the count is
  // checked first.
  EXPECT_EQ(message_of(plex_with(bad)), "Too many extra headers");

  // "N: " and the value: 1024 bytes in all is the longest line.
  const std::string value_1021(1021, 'v');
  const std::string value_1022(1022, 'v');
  const auto longest = plex_with({{"N", value_1021}});
  ASSERT_TRUE(longest);
  EXPECT_TRUE(read_packet_view(*longest));
  EXPECT_EQ(message_of(plex_with({{"N", value_1022}})), "Header too large");
}

// Each extra header is checked in a fixed order; the first failure wins.
TEST(CreatePlex, ExtraHeaderChecks) {
  // An e followed by a combining acute accent; its NFC form is one code point, so the bytes are
  // not NFC.
  const std::string decomposed = "e\xCC\x81";  // NFC is U+00E9
  const std::string stream_mark(kStreamMark);
  struct Case {
    std::string name, value, expected;
  };
  // Reserved names match case-sensitively ("tai" passes), a name only starting with a reserved one
  // passes, and invalid UTF-8 in a name is reported as not NFC. A value that is empty or ends in
  // LF fails as invalid before the NFC check runs, while an inner LF or tab counts as a control
  // character.
  const std::vector<Case> cases = {
      {"", "v", "Invalid header name"},
      {"", "", "Invalid header name"},
      {"TAI", "v", "Reserved header name"},
      {"Data-Length", "v", "Reserved header name"},
      {"Group", "", "Reserved header name"},
      {kM, "v", "Reserved header name"},
      {stream_mark, "v", "Reserved header name"},
      {"tai", "v", "accepted"},
      {kM + "x", "v", "accepted"},
      {"a b", "v", "Invalid header name"},
      {"a:b", "v", "Invalid header name"},
      {"a:", "v", "Invalid header name"},
      {"a\tb", "v", "Invalid header name"},
      {"a\nb", "v", "Invalid header name"},
      {"a\x7F", "v", "Invalid header name"},
      {"a\x01", "v", "Invalid header name"},
      {decomposed, "v", "Header name not NFC"},
      {"\xFF", "v", "Header name not NFC"},
      {"n", "", "Invalid header value"},
      {"n", "a\n", "Invalid header value"},
      {"n", decomposed + "\n", "Invalid header value"},
      {"n", decomposed, "Header value not NFC"},
      {"n", "a\tb", "Header value contains control character"},
      {"n", "a\nb", "Header value contains control character"},
      {"n", "a\x7F", "Header value contains control character"},
      {"n", "a: b: c", "accepted"},
      {"n", " lead and trail ", "accepted"},
      {"Seal-By-Not", "\xC3\xA9", "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "' value '" + c.value + "'");
    const auto built = plex_with({{c.name, c.value}});
    EXPECT_EQ(message_of(built), c.expected);
    // Whatever a builder makes, the reader takes.
    if (built) {
      // Each accepted case also has to read back.
      EXPECT_TRUE(read_packet_view(*built)) << read_packet_view(*built).error().full();
    }
  }
}

TEST(CreatePlex, CoordinateAndTaiAreCheckedFirst) {
  const std::vector<HeaderPair> bad_header = {{"", ""}};
  const std::string over(kMaxData + 1, 'x');
  // Each call has every later argument bad as well, so the message shows the check order: Group,
  // App, Location, TAI, data size, then headers.
  EXPECT_EQ(message_of(create_plex("", "a", "l", "bad", bad_header, over)), "Invalid Group: empty");
  EXPECT_EQ(message_of(create_plex("g", "a/b", "l", "bad", bad_header, over)),
            "Invalid App: contains forbidden characters");
  EXPECT_EQ(message_of(create_plex("g", "a", "l/", "bad", bad_header, over)),
            "Invalid Location: must not end with '/' (got l/)");
  EXPECT_EQ(message_of(create_plex("g", "a", "l", "bad", bad_header, over)),
            "TAI must be 20 chars, got 3");
  EXPECT_EQ(message_of(create_plex("g", "a", "l", kTai, bad_header, over)),
            "Data size exceeds 32 MiB limit");
}

TEST(CreatePlex, LayoutNestsTheBlobOfTheSameData) {
  const std::string data = "payload\n\nmore";
  const std::string plex = plex_with({{"K", "v"}}, data).value();
  const std::string blob_bytes = blob(data);
  // After the 55-byte mark line come the coordinate lines, the extra headers, and then the whole
  // Blob of the same data.
  EXPECT_EQ(plex.substr(55), kCoordinateLines + "K: v\n" + blob_bytes);
  // The Plex mark hash covers everything after the first 55 bytes.
  EXPECT_EQ(plex.substr(0, 55), with_mark('P', plex.substr(55)).substr(0, 55));
}

TEST(CreateSeal, KeyChecksComeAfterEveryPlexCheck) {
  const std::string verification_key = generate_signing_verifying_pair().verification_key;
  const std::vector<HeaderPair> bad_header = {{"TAI", "v"}};
  // Plex checks run before any key check: a bad Group or header wins even with a junk key.
  EXPECT_EQ(message_of(create_seal(verification_key, "", "a", "l", kTai, {}, "d")),
            "Invalid Group: empty");
  EXPECT_EQ(message_of(create_seal("junk", "g", "a", "l", kTai, bad_header, "d")),
            "Reserved header name");
  EXPECT_EQ(message_of(create_seal(verification_key, "g", "a", "l", kTai, {}, "d")),
            "Expected signing key to start with '&.'");
  // The key is then checked for decoded size, then type '&', then whether it is a usable secret
  // key.
  EXPECT_EQ(message_of(create_seal("junk", "g", "a", "l", kTai, {}, "d")),
            "B64A decode error: Invalid input size: Expected 48 chars, got 4");
  const std::string zero_key = vsb3::t_b64a_h3_encode('&', Bytes32{});
  EXPECT_EQ(message_of(create_seal(zero_key, "g", "a", "l", kTai, {}, "d")),
            "sign error: Invalid secret key");
}

TEST(CreateSeal, SignsTheNestedPlexHash) {
  const std::vector<HeaderPair> headers = {{"B", "2"}, {"A", "1"}};
  const std::string seal_bytes = seal("data", headers);
  const std::string plex = plex_with(headers, "data").value();
  // 210 bytes of Seal front: 55 mark, 58 Seal-By ("Seal-By: " 9 + 48 + LF) and 97 Seal-Sig
  // ("Seal-Sig: " 10 + 86 + LF).
  ASSERT_EQ(seal_bytes.size(), 210 + plex.size());
  EXPECT_EQ(seal_bytes.substr(210), plex);
  EXPECT_EQ(seal_bytes.substr(0, 55), with_mark('S', seal_bytes.substr(55)).substr(0, 55));

  const auto key = vsb3::t_b64a_h3_decode(test_signing_key()).value();
  const std::string by = seal_bytes.substr(55, 58);
  EXPECT_EQ(by, "Seal-By: " + get_verification_key(key.bytes).value() + "\n");
  Bytes64 sig{};
  // The signature's 86 characters start after the Seal-By line (113) and "Seal-Sig: " (10).
  ASSERT_TRUE(vsb3::b64a_decode_into(seal_bytes.substr(113 + 10, 86), sig));
  const auto plex_hash = extract_hash_value(plex).value();
  const auto vkey = vsb3::get_verification_key(key.bytes).value();
  // The signature verifies against the nested Plex's hash with the key derived from the signing
  // key.
  EXPECT_TRUE(vsb3::schnorr_blake3_verify(sig, vkey, plex_hash.bytes));
}

TEST(CreateSeal, PreparedKeyGivesTheSealTheTextKeyGives) {
  const std::vector<HeaderPair> headers = {{"Title", "t"}};
  const auto key = prepare_signing_key(test_signing_key());
  ASSERT_TRUE(key) << key.error().message();
  const auto prepared = create_seal(*key, "g", "a", "l", kTai, headers, "data");
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The signature may differ between signings; everything else may not.
  const std::string built = seal("data", headers);
  // Compares the Seal-By line and the nested Plex; the Seal mark line is not compared because it
  // hashes the signature too.
  EXPECT_EQ(prepared->substr(55, 58), built.substr(55, 58));
  EXPECT_EQ(prepared->substr(210), built.substr(210));
  EXPECT_TRUE(read_packet_view(*prepared));
  // The same refusals as create_seal gives for the key text.
  EXPECT_EQ(prepare_signing_key("junk").error().message(),
            "B64A decode error: Invalid input size: Expected 48 chars, got 4");
  EXPECT_EQ(prepare_signing_key(generate_signing_verifying_pair().verification_key)
                .error()
                .message(),
            "Expected signing key to start with '&.'");
  EXPECT_EQ(prepare_signing_key(vsb3::t_b64a_h3_encode('&', Bytes32{})).error().message(),
            "sign error: Invalid secret key");
}

TEST(WrapPlexInSeal, GivesTheSealTheBuilderWouldHaveMade) {
  const std::vector<HeaderPair> headers = {{"Title", "t"}};
  const std::string plex = plex_with(headers, "data").value();
  const auto wrapped = wrap_plex_in_seal(plex, test_signing_key());
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  // The signature may differ between signings; everything else may not.
  const std::string built = seal("data", headers);
  EXPECT_EQ(wrapped->substr(55, 58), built.substr(55, 58));
  EXPECT_EQ(wrapped->substr(210), plex);
  // The Seal mark hash covers the headers and the Plex that follow it.
  EXPECT_EQ(wrapped->substr(0, 55), with_mark('S', wrapped->substr(55)).substr(0, 55));
  EXPECT_TRUE(read_packet_view(*wrapped));
}

TEST(WrapPlexInSeal, Failures) {
  struct Case {
    const char* name;
    std::string plex;
    std::string key;
    std::string message;
  };
  const std::string plex = plex_with({}).value();
  const std::string zero_key = vsb3::t_b64a_h3_encode('&', Bytes32{});
  const std::string verification_key = generate_signing_verifying_pair().verification_key;
  const Case cases[] = {
      {"undecodable key", plex, "junk",
       "B64A decode error: Invalid input size: Expected 48 chars, got 4"},
      {"not a signing key", plex, verification_key, "Expected signing key to start with '&.'"},
      {"key checked before the plex", "short", verification_key,
       "Expected signing key to start with '&.'"},
      {"no mark line", "short", test_signing_key(), "Missing hash"},
      {"key outside the group", plex, zero_key, "sign error: Invalid secret key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(wrap_plex_in_seal(c.plex, c.key)), c.message) << c.name;
  }
}

TEST(CreateNull, KeepsOrderAndChecksEachHeader) {
  // Null headers keep their input order, duplicates included, and Data-Length is appended last.
  EXPECT_EQ(create_null_with_headers({{"B", "2"}, {"A", "1"}, {"B", "3"}}, "xy").value(),
            kM + ": 0.H3\nB: 2\nA: 1\nB: 3\nData-Length: 2\n\nxy");
  EXPECT_EQ(create_null_with_headers({}, "").value(), kM + ": 0.H3\nData-Length: 0\n\n");

  const std::string decomposed = "e\xCC\x81";
  struct Case {
    std::string name, value, expected;
  };
  // Name faults are found before value faults, and ':' in a name before a newline; "Data-Length"
  // is refused only in that exact case, and a space is allowed in a Null header name, unlike in a
  // Plex.
  const std::vector<Case> cases = {
      {"", "", "Header name cannot be empty"},
      {"n", "", "Header value cannot be empty"},
      {"a:b", "a\nb", "Header name cannot contain ':'"},
      {"a\nb", "a\nb", "Header name cannot contain newline"},
      {"n", "a\nb", "Header value cannot contain newline"},
      {decomposed, "\t", "Header name not NFC"},
      {"n", decomposed, "Header value not NFC"},
      {"a\tb", "v", "Control character in header"},
      {"n", "a\x7F", "Control character in header"},
      {"Data-Length", "5", "Data-Length header is added automatically"},
      {"data-length", "5", "accepted"},
      {"a b", "v", "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "' value '" + c.value + "'");
    EXPECT_EQ(message_of(create_null_with_headers({{c.name, c.value}}, "")), c.expected);
  }
}

// The forms that write into the caller's buffer give the same bytes,
// reuse its memory when the packet fits, and leave it empty on failure.
TEST(Builders, IntoCallersBuffer) {
  struct Case {
    const char* name;
    std::function<Result<void>(std::string&, std::string_view)> into;
    std::function<std::string(std::string_view)> whole;
  };
  const std::string key = test_signing_key();
  const Case cases[] = {
      {"blob", [](std::string& out, std::string_view data) { return create_blob_into(out, data); },
       [](std::string_view data) { return create_blob(data).value(); }},
      {"plex",
       [](std::string& out, std::string_view data) {
         return create_plex_into(out, "g", "a", "l", kTai, {}, data);
       },
       [](std::string_view data) { return create_plex("g", "a", "l", kTai, {}, data).value(); }},
      {"seal",
       [&](std::string& out, std::string_view data) {
         return create_seal_into(out, key, "g", "a", "l", kTai, {}, data);
       },
       // Signatures differ from run to run; only the layout is compared.
       [&](std::string_view data) {
         return create_seal(key, "g", "a", "l", kTai, {}, data).value();
       }},
  };
  const std::string too_large(kMaxData + 1, 'x');
  for (const Case& c : cases) {
    // The stale contents must be replaced, and the 4096-byte reserve is large enough that writing
    // should never reallocate.
    std::string out = "stale bytes";
    out.reserve(4096);
    const char* memory = out.data();
    ASSERT_TRUE(c.into(out, "first data")) << c.name;
    // Same pointer: the caller's memory was reused.
    EXPECT_EQ(out.data(), memory) << c.name;
    EXPECT_TRUE(read_packet_view(out)) << c.name;
    const std::string whole = c.whole("first data");
    EXPECT_EQ(out.size(), whole.size()) << c.name;
    // Seal signatures differ, so only sizes are compared for the Seal.
    if (std::string_view(c.name) != "seal") {
      EXPECT_EQ(out, whole) << c.name;
    }

    auto refused = c.into(out, too_large);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "Data size exceeds 32 MiB limit") << c.name;
    // On failure the buffer is left empty but keeps its memory.
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(out.data(), memory) << c.name;
  }
}

TEST(CalculateHash, PiecesHashAsIfJoined) {
  const std::string_view whole[] = {"abc"};
  EXPECT_EQ(calculate_hash('B', {"ab", "c"}), calculate_hash('B', whole));
  // Empty pieces add nothing; the hash is as if all pieces were joined.
  EXPECT_EQ(calculate_hash('S', {"", "a", "", "b", "c", ""}), calculate_hash('S', {"abc"}));
  EXPECT_NE(calculate_hash('P', {"abc"}), calculate_hash('B', {"abc"}));
  // The hash of the empty Blob's body gives the same value as its mark line.
  EXPECT_EQ(calculate_hash('B', {"Data-Length: 0\n", "\n"}),
            "B.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3");
}

TEST(Keys, SignPlexGivesTheSealValues) {
  const std::string plex = plex_with({}).value();
  // The Plex hash is 48 characters after the 4-byte mark and ": ".
  const std::string plex_hash = plex.substr(6, 48);
  const auto signed_ = sign_plex(plex_hash, test_signing_key()).value();
  const std::string built = seal("d");
  // Seal-By's value starts 9 bytes into the line after the 55-byte mark line.
  EXPECT_EQ(signed_.seal_by, built.substr(55 + 9, 48));
  ASSERT_EQ(signed_.seal_sig.size(), 86u);
  // Assembled into a Seal by hand, the values verify.
  const std::string lines =
      "Seal-By: " + signed_.seal_by + "\nSeal-Sig: " + signed_.seal_sig + "\n";
  EXPECT_TRUE(read_packet_view(seal_with_lines(lines, plex)));

  const std::string vkey = generate_signing_verifying_pair().verification_key;
  EXPECT_EQ(sign_plex(plex_hash, vkey).error().message(),
            "Expected signing key to start with '&.'");
  // The hash text is size-checked before the key text.
  EXPECT_EQ(sign_plex("P.short", test_signing_key()).error().message(),
            "Invalid input size: Expected 48 chars, got 7");
  EXPECT_EQ(sign_plex(plex_hash, "&.x").error().message(),
            "Invalid input size: Expected 48 chars, got 3");
  const std::string zero_key = vsb3::t_b64a_h3_encode('&', Bytes32{});
  EXPECT_EQ(sign_plex(plex_hash, zero_key).error().message(), "Sign error: Invalid secret key");
}

TEST(Keys, GeneratedPairMatchesDerivedKey) {
  const KeyTexts pair = generate_signing_verifying_pair();
  const auto signing = vsb3::t_b64a_h3_decode(pair.signing_key).value();
  EXPECT_EQ(signing.type, '&');
  EXPECT_EQ(get_verification_key(signing.bytes).value(), pair.verification_key);
  EXPECT_EQ(pair.verification_key.substr(0, 2), "V.");
  // Two generated pairs differ, and an all-zero secret key is refused by kind.
  EXPECT_NE(generate_signing_verifying_pair().signing_key, pair.signing_key);
  EXPECT_EQ(get_verification_key(Bytes32{}).error().kind(),
            vsb3::Vsb3Error::Kind::InvalidSecretKey);
}

}  // namespace
}  // namespace vusk::packet
