/*
 * Unit tests for the serve_protocol helpers, with no sockets or processes: parsing of bind text,
 * mapping of http coordinates to URLs, blob-cache lookup by bridge address, parsing of sealed
 * requests, and building of greeting and reply packets. The table tests fold each result into one
 * string, either the joined fields or the error message, so success rows and failure rows share
 * one expected column. Request packets are sealed with a key generated once per run and a fixed
 * timestamp text.
 */
#include "vusk/tolvd/serve_protocol.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

// Fixed timestamp text for the sealed test requests, so the packets do not depend on the clock.
const std::string kTai = "0000000001:000000000";

// Generated on the first call and kept in a function-local static, so every packet in this file is
// sealed with the same key.
std::string key() {
  static const std::string k = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  return k;
}

TEST(ServeProtocol, ParseBind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "127.0.0.1|0"},
      {"4777", "127.0.0.1|4777"},
      {"+80", "127.0.0.1|80"},
      {"0.0.0.0:81", "0.0.0.0|81"},
      {":81", "|81"},
      {"[::1]:81", "[::1]|81"},
      {"h:x", "invalid bind port: x"},
      {"h:65536", "invalid bind port: 65536"},
      {"h:", "invalid bind port: "},
      {"-1", "invalid bind port: -1"},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = parse_bind(text);
    EXPECT_EQ(r ? r->host + "|" + std::to_string(r->port) : r.error().message(), expected) << text;
  }
}

TEST(ServeProtocol, HttpCoordinates) {
  struct Row {
    std::string target, expected;
  };
  const std::vector<Row> rows = {
      {"//u/http/h/p", "http|https://h/p"},
      {"//u/http+insecure/h:8/p?q", "http+insecure|http://h:8/p?q"},
      {"//u/http/", "http|https://"},
      {"//u/http", "none"},
      {"//v/http/h", "none"},
      {"//u/https/h", "none"},
  };
  for (const auto& row : rows) {
    const auto r = resolve_http_coordinate(row.target);
    EXPECT_EQ(r ? r->app + "|" + r->url : "none", row.expected) << row.target;
  }
}

TEST(ServeProtocol, BridgeAddressesAndCache) {
  auto blob = packet::create_blob("abc");
  ASSERT_TRUE(blob);
  // The 6 bytes skipped are the packet's opening mark, the same as kMark.size() in serve_test.cpp,
  // and the next 48 are the blob's hash.
  const std::string hash = blob->substr(6, 48);
  BlobCache cache;
  cache.emplace(hash, *blob);
  // The lookup returns a pointer into the cache itself, and only a four-slash address finds the
  // entry; the three-slash form yields nullptr.
  EXPECT_EQ(lookup_cached_blob_packet(cache, "////" + hash), &cache.begin()->second);
  EXPECT_EQ(lookup_cached_blob_packet(cache, "///" + hash), nullptr);
  EXPECT_TRUE(bridge_address_hash("////" + hash));
  std::string plex_hash = hash;
  // Changing only the first character of the hash is enough for bridge_address_hash to refuse the
  // address.
  plex_hash[0] = 'P';
  EXPECT_FALSE(bridge_address_hash("////" + plex_hash));
}

// Seals `data` under group "repo" with location "x/anyone". EXPECT is used rather than ASSERT
// because gtest's fatal asserts cannot appear in a function that returns a value.
packet::Packet request(std::string_view app, std::string_view data) {
  auto seal = packet::create_seal(key(), "repo", app, "x/anyone", kTai, {}, data);
  EXPECT_TRUE(seal);
  auto p = packet::read_packet(std::move(seal).value());
  EXPECT_TRUE(p);
  return std::move(p).value();
}

TEST(ServeProtocol, ParseSealRequest) {
  struct Row {
    std::string data, target;
  };
  // The target is the data up to the first "\n" or "\r\n". A single leading "NEED " is stripped,
  // but only once. A lone trailing "\r" stays, and empty data gives an empty target.
  const std::vector<Row> rows = {
      {"//u/http/h\nmore", "//u/http/h"},
      {"//u/http/h\r\nmore", "//u/http/h"},
      {"NEED ////x", "////x"},
      {"NEED NEED x", "NEED x"},
      {"", ""},
      {"a\r", "a\r"},
  };
  for (const auto& row : rows) {
    const auto r = parse_seal_request(request(kGetCommand, row.data));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, row.target) << row.data;
    EXPECT_EQ(r->command, kGetCommand);
  }
  // A lone 0xff byte is not valid UTF-8, so the request is refused, and the decoder's message is
  // prefixed with "request data utf8: ".
  const auto bad = parse_seal_request(request(kGetCommand, "\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "request data utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ServeProtocol, Greeting) {
  // The greeting headers come in a fixed order and carry no data. An empty repo name fails when
  // the greeting is built, because header values cannot be empty.
  const auto g = build_greeting("0000000001:000000002", "x", "V.abc");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "\xF0\x9F\x96\xA7: 0.H3\nSession-ID: 0000000001:000000002\nRepo-Name: x\n"
                "Seal-By: V.abc\nFormat: H3\nCommand: \xF0\x9F\x96\xA7GET 1\nData-Length: 0\n\n");
  const auto empty = build_greeting("s", "", "V.abc");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "build hello response: Header value cannot be empty");
}

TEST(ServeProtocol, Replies) {
  // Data-Length 20 is the byte count of "ERROR NOT_FOUND blob": 5 + 1 + 9 + 1 + 4.
  EXPECT_EQ(*null_reply("ERROR NOT_FOUND blob"),
            "\xF0\x9F\x96\xA7: 0.H3\nData-Length: 20\n\nERROR NOT_FOUND blob");
  const auto seal = command_response_packet(key(), "x", "0000000001:000000002",
                                            kExchangeCommand, "FIN\nDENY t");
  ASSERT_TRUE(seal);
  auto p = packet::read_packet_view(*seal);
  ASSERT_TRUE(p);
  const auto parts = p->unpack();
  EXPECT_EQ(parts.group, "repo");
  EXPECT_EQ(parts.app, kExchangeCommand);
  EXPECT_EQ(parts.location, "x/0000000001:000000002");
  EXPECT_EQ(p->data(), "FIN\nDENY t");
  EXPECT_TRUE(parts.custom_headers().empty());
}

}  // namespace
}  // namespace vusk::tolvd
