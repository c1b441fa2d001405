/*
 * Builds greeting packets from header pairs and checks how Greeting::from_packet reads them.
 * null_with makes a Null packet with the given headers and empty data. with() appends headers
 * after the two required ones, so for repeated headers the base values come first. The tests cover
 * refused inputs, which value wins when a header repeats, entries that are dropped, defaults, and
 * a session ID supplied by the caller.
 */
#include "vusk/client/greeting.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"

namespace vusk::client {
namespace {

using Pairs = std::vector<packet::HeaderPair>;

std::string null_with(const Pairs& headers) {
  // std::span gives the builder a view of the pairs. value() throws if the builder refuses them,
  // as it does for an empty value, which is why one test splices that value in by hand.
  return packet::create_null_with_headers(std::span(headers.data(), headers.size()), "").value();
}

// Seal-By is read back as repo_verifying_key, as the Fields test shows.
const Pairs kBase = {{"Repo-Name", "home"}, {"Seal-By", "0"}};

Pairs with(Pairs extra) {
  Pairs all = kBase;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

struct FailCase {
  const char* label;
  std::string bytes;
  std::string message;
};

TEST(GreetingFromPacket, Refusals) {
  const std::vector<FailCase> cases = {
      {"blob", packet::create_blob("x").value(), "invalid greeting: expected Null or Seal packet"},
      {"no repo name", null_with({{"Seal-By", "0"}}), "missing Repo-Name header"},
      {"no seal-by", null_with({{"Repo-Name", "home"}}), "missing Seal-By header"},
  };
  for (const FailCase& c : cases) {
    auto g = Greeting::from_packet(c.bytes);
    ASSERT_FALSE(g) << c.label;
    EXPECT_EQ(g.error().to_string(), "packet error: " + c.message) << c.label;
  }
}

TEST(GreetingFromPacket, EmptyFirstRepoNameFailsEvenWithASecond) {
  // The Null writer refuses empty values, so splice one in by hand.
  std::string bytes = null_with({{"Repo-Name", "X"}, {"Repo-Name", "home"}, {"Seal-By", "0"}});
  const auto at = bytes.find("Repo-Name: X\n");
  // 13 is the length of "Repo-Name: X\n", so exactly that line is replaced by one with an empty
  // value.
  bytes.replace(at, 13, "Repo-Name: \n");
  auto g = Greeting::from_packet(bytes);
  ASSERT_FALSE(g);
  // The first Repo-Name decides, even though the later one is valid.
  EXPECT_EQ(g.error().message(), "invalid greeting: empty Repo-Name");
}

TEST(GreetingFromPacket, Fields) {
  const std::string bytes = null_with(with({
      {"Repo-Name", "second"},
      {"Session-ID", "S1"},
      {"Session-ID", "S2"},
      {"PHC", "$argon2id$v=19$m=8,t=1,p=1$"},
      {"Command", "\xF0\x9F\x96\xA7" "GET 1"},
      {"Command", "\xF0\x9F\x96\xA7" "LIST"},
      {"Command", "\xF0\x9F\x96\xA7" "TIPS 4294967296"},
      {"Command", "\xF0\x9F\x96\xA7" "ADD +2"},
      {"Transport", "quib:4776"},
      {"Transport", "unix+relative"},
      {"Transport", "tcp+127.0.0.1:4777"},
      {"Limit", "max-header-line 1024"},
      {"Limit", "max-extra-headers 512"},
      {"Limit", "nospace"},
      {"Limit", "max-header-line 7"},
      {"Uptime", "12"},
  }));
  auto g = Greeting::from_packet(bytes);
  ASSERT_TRUE(g) << g.error().to_string();
  // Base headers come first, so home wins over second. Session-ID likewise gives S1.
  EXPECT_EQ(g->repo_name, "home");
  EXPECT_EQ(g->session_id, "S1");
  EXPECT_EQ(g->repo_verifying_key, "0");
  // With no Format header, the format is H3.
  EXPECT_EQ(g->format, "H3");
  EXPECT_EQ(g->phc, "$argon2id$v=19$m=8,t=1,p=1$");
  // LIST has no number and is left out, and so is TIPS 4294967296. ADD +2 is kept with the value
  // 2.
  EXPECT_EQ(g->commands, (std::vector<CommandCapability>{{"\xF0\x9F\x96\xA7" "GET", 1},
                                                          {"\xF0\x9F\x96\xA7" "ADD", 2}}));
  // unix+relative is left out of the transports.
  EXPECT_EQ(g->transports, (std::vector<std::string>{"quib:4776", "tcp+127.0.0.1:4777"}));
  EXPECT_EQ(g->limits.size(), 2u);
  // nospace is dropped, and the later max-header-line value, 7, replaces 1024, leaving two
  // entries.
  EXPECT_EQ(g->limits.at("max-header-line"), 7u);
  EXPECT_EQ(g->uptime, "12");
  EXPECT_FALSE(g->status);
  EXPECT_EQ(g->raw_bytes, bytes);
}

TEST(GreetingFromPacket, SessionIdGivenAndFormat) {
  // The given ID is used as the session ID, and the Format header replaces the H3 default.
  auto g = Greeting::from_packet_with_session_id(null_with(with({{"Format", "X1"}})), "Q#abc");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->session_id, "Q#abc");
  EXPECT_EQ(g->format, "X1");
  auto none = Greeting::from_packet(null_with(kBase));
  ASSERT_TRUE(none);
  // With no Session-ID header and no given ID, the session ID is empty.
  EXPECT_EQ(none->session_id, "");
}

}  // namespace
}  // namespace vusk::client
