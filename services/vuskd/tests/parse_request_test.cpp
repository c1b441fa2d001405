/*
 * Tests parse_request, which checks a request packet's bytes and takes out its type, command, data
 * and, for a Seal, the identity read from its location. describe() turns each parsed request or
 * error into one line so a table of cases can compare strings. The second test checks that the
 * parsed request keeps the whole packet and that data() matches the bytes after the first blank
 * line.
 */
#include "vusk/vuskd/request/parse_request.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_requests.hpp"

namespace vusk::vuskd::request {
namespace {

using testing::kMark;
using testing::SealRequest;
using testing::seal_request;

// "<type> <command> ring1=<..> group=<..> repo=<..> sid=<..>" or the error.
std::string describe(const std::string& bytes) {
  // A Null request has no identity, so only its type, command and data are printed. For a Seal,
  // identity fields that are absent print as "-".
  auto parsed = parse_request(bytes);
  if (!parsed) return parsed.error().message();
  const auto& id = parsed->identity;
  if (!id) return fmt::format("{} {} data={}", request_type_name(parsed->request_type),
                              parsed->command, parsed->data());
  return fmt::format("{} {} ring1={} group={} repo={} sid={} data={}",
                     request_type_name(parsed->request_type), parsed->command,
                     id->ring1_name.value_or("-"), id->group.value_or("-"),
                     id->repo_name.value_or("-"), id->session_id.value_or("-"), parsed->data());
}

TEST(ParseRequest, TakesApartNullAndSealRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  std::string bad_signature = seal_request({"GET", "//g/a/l", "r/anyone/s"});
  bad_signature[bad_signature.size() - 1] = 'm';  // the data no longer matches its hash
  // A Null's command is its first App header, empty when there is none. A lowercase "anyone" ring1
  // gives the Anyone type, while "Anyone" is an ordinary ring1. A group argument gives a GroupSeal
  // whose location has two segments. Plex and Blob packets are refused, and a broken hash fails
  // like bytes that are not a packet.
  const Case cases[] = {
      {"hello", testing::hello_request(), "Null " + kMark + "HELLO data="},
      {"first App of a Null",
       packet::create_null_with_headers({{"App", "one"}, {"App", "two"}}, "d").value(),
       "Null one data=d"},
      {"Null without App", packet::create_null_with_headers({{"X", "y"}}, "").value(),
       "Null  data="},
      {"anyone", seal_request({"GET", "//g/a/l", "r/anyone/s"}),
       "Anyone " + kMark + "GET ring1=anyone group=- repo=r sid=s data=//g/a/l"},
      {"capital A is a ring1", seal_request({"GET", "", "r/Anyone/s"}),
       "Ring1Seal " + kMark + "GET ring1=Anyone group=- repo=r sid=s data="},
      {"group", seal_request({"LIST", "", "r/s", "team"}),
       "GroupSeal " + kMark + "LIST ring1=- group=team repo=r sid=s data="},
      {"ring1 with one segment", seal_request({"GET", "", "r"}),
       "Ring1 Location must have 3 segments: <repo-name>/<ring1-name>/<session-id>, got 1"},
      {"group with three segments", seal_request({"GET", "", "r/x/s", "team"}),
       "Ring2 Location must have 2 segments: <repo-name>/<session-id>, got 3"},
      {"plex", packet::create_plex("repo", kMark + "GET", "r/anyone/s", testing::tai_at(0), {}, "")
                   .value(),
       "INVALID: only Null (HELLO) and Seal requests are accepted"},
      {"blob", packet::create_blob("x").value(),
       "INVALID: only Null (HELLO) and Seal requests are accepted"},
      {"bad signature or hash", bad_signature, "invalid packet"},
      {"not a packet", "hello", "invalid packet"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.bytes), c.want) << c.name;
}

// With 1 MiB of data, the packet size minus the data size equals the header length up to and
// including the first "\n\n". So data() has exactly the size of the bytes after the first blank
// line.
TEST(ParseRequest, KeepsThePacketAndViewsItsData) {
  const std::string data(1 << 20, 'x');
  auto parsed = parse_request(seal_request({"ADD", data, "r/anyone/s"}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data().size(), data.size());
  EXPECT_EQ(parsed->packet.size() - parsed->data().size(),
            parsed->packet.find("\n\n") + 2);
}

}  // namespace
}  // namespace vusk::vuskd::request
