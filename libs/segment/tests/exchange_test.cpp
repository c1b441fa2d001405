/*
 * Tests both halves of an exchange. On the request side, `build_exchange_args` joins NEED/HAVE
 * items into LF-separated lines and `parse_request_lines` reads them back into a verb plus a
 * parsed address, within a size limit. On the reply side, `ExchangePhase1` reads and writes a mode
 * line (FIN or PENDING) followed by status lines. `to_receive` yields the texts of SEND lines and
 * `to_send` the texts of RECV lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/segment/exchange_reply.hpp"
#include "vusk/segment/exchange_request.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::segment {
namespace {

using Verb = ExchangeItem::Verb;

// Encodes 32 bytes all set to 7 under the given type letter, which gives a well-formed hash text
// of that type for address and error cases.
std::string typed(char type) {
  Bytes32 bytes;
  bytes.fill(7);
  return vsb3::t_b64a_h3_encode(type, bytes);
}

// "////" followed by a B-typed hash is the blob form of an address. The refusal cases show that a
// P-typed hash in this form is rejected.
const std::string kBlobAddress = "////" + typed('B');
// Shared start of the URC method error; each case appends the parser's own description of what it
// got.
const std::string kMethod = "URC must specify method: '////<hash>' or '//<coordinate>' (got ";

// The request lines for `n` items "NEED //g/a/<i>".
std::string many_needs(std::size_t n) {
  // Addresses are numbered from 0, so they are all distinct, and the last of n items ends in n -
  // 1.
  std::vector<ExchangeItem> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(ExchangeItem::need("//g/a/" + std::to_string(i)));
  return build_exchange_args(items);
}

// An empty list gives an empty string, and the lines are joined without a trailing LF.
TEST(ExchangeRequest, BuildsOneLinePerItem) {
  EXPECT_EQ(build_exchange_args({}), "");
  const std::vector<ExchangeItem> one = {ExchangeItem::need("//g/a/l")};
  EXPECT_EQ(build_exchange_args(one), "NEED //g/a/l");
  const std::vector<ExchangeItem> two = {ExchangeItem::need("//g/a/l"), ExchangeItem::have(kBlobAddress)};
  EXPECT_EQ(build_exchange_args(two), "NEED //g/a/l\nHAVE " + kBlobAddress);
}

// The round trip includes a location with "/|/plex", a location with a space, and the bare "//",
// which shows the address text is kept as written.
TEST(ExchangeRequest, ReadsWhatWasBuilt) {
  const std::vector<ExchangeItem> items = {
      ExchangeItem::need("//g/a/l/|/plex"), ExchangeItem::have(kBlobAddress),
      ExchangeItem::need("//g/a/x y"), ExchangeItem::have("//")};
  auto read = parse_request_lines(build_exchange_args(items));
  ASSERT_TRUE(read) << read.error().full();
  std::vector<ExchangeItem> back;
  // Parsed items carry a parsed address, so each one is rebuilt from its verb and `text()` to
  // compare with the built items.
  for (const auto& item : *read) back.push_back({item.verb, item.address.text()});
  EXPECT_EQ(back, items);
}

// A CR right before an LF is dropped and empty lines are skipped. An empty input gives an empty
// list rather than an error.
TEST(ExchangeRequest, DropsCrBeforeLfAndSkipsEmptyLines) {
  auto read = parse_request_lines("\r\n\nNEED //g/a/l\r\n\r\nHAVE //g\n\n");
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].verb, Verb::Need);
  EXPECT_EQ((*read)[0].address.text(), "//g/a/l");
  EXPECT_EQ((*read)[1].verb, Verb::Have);
  EXPECT_EQ((*read)[1].address.text(), "//g");
  EXPECT_TRUE(parse_request_lines("")->empty());
}

struct RefusalCase {
  std::string data;
  std::string expected;
};

// A line must start with exactly "NEED " or "HAVE " in upper case with one space, with nothing
// before it. After the prefix, "////" means a blob hash that must have type B and 48 characters;
// anything else is read as a URC. A lone trailing CR is kept and fails as a control character. The
// last two cases show that a bad line is found before the item count is judged.
TEST(ExchangeRequest, RefusesTheFirstBadLine) {
  const std::vector<RefusalCase> cases = {
      {"NEED //g\nGET //g", "INVALID prefix: line must start with NEED or HAVE"},
      {"need //g", "INVALID prefix: line must start with NEED or HAVE"},
      {"NEED", "INVALID prefix: line must start with NEED or HAVE"},
      {"NEED\t//g", "INVALID prefix: line must start with NEED or HAVE"},
      {" NEED //g", "INVALID prefix: line must start with NEED or HAVE"},
      {"NEED ////" + typed('P'), "INVALID blob hash: expected one of type ['B'], got " + typed('P')},
      {"HAVE ////abc", "INVALID blob hash: Invalid input size: Expected 48 chars, got 3"},
      {"NEED ////", "INVALID blob hash: Invalid input size: Expected 48 chars, got 0"},
      {"HAVE g/a", "INVALID URC: " + kMethod + "(\"g/\", \"a\"))"},
      {"NEED ", "INVALID URC: " + kMethod + "None)"},
      {"NEED //g{", "INVALID URC: URC cannot contain curly braces"},
      {"NEED //g//l", "INVALID URC: Invalid App: empty"},
      {"NEED //g/a/l\r", "INVALID URC: Invalid Location: contains control character"},
      {many_needs(1025), "TOO_LARGE too many packets: max 1024"},
      // The limit is judged after every line has been read.
      {many_needs(1025) + "\nSEND //g", "INVALID prefix: line must start with NEED or HAVE"},
  };
  // `full()` joins the error chain, which is why the expected texts carry prefixes such as
  // "INVALID URC: ". Inputs are cut to 80 characters in failure output because the limit cases are
  // long.
  for (const auto& c : cases) {
    auto read = parse_request_lines(c.data);
    ASSERT_FALSE(read) << c.data.substr(0, 80);
    EXPECT_EQ(read.error().full(), c.expected) << c.data.substr(0, 80);
  }
}

// Exactly `kMaxExchangeItems` lines are accepted, and order is kept: the last item is the last
// line.
TEST(ExchangeRequest, AcceptsExactlyTheLimit) {
  auto read = parse_request_lines(many_needs(kMaxExchangeItems));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->size(), kMaxExchangeItems);
  EXPECT_EQ(read->back().address.text(), "//g/a/1023");
}

// Bytes that are not UTF-8 are refused before line parsing. The root cause differs from the
// message, so the decoder's own error is kept underneath.
TEST(ExchangeRequest, RefusesDataThatIsNotUtf8) {
  auto read = parse_request_lines("NEED //g/a/\xC3(");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Expected utf-8 argument");
  EXPECT_NE(read.error().root_cause(), read.error().message());
}

// FIN with no lines means nothing pending and no items. LF and CRLF input parse the same, the
// empty line is skipped, and "HAVE " with an empty text is accepted.
TEST(ExchangeReply, ParsesModeAndStatusLines) {
  auto fin = ExchangePhase1::parse("FIN");
  ASSERT_TRUE(fin);
  EXPECT_FALSE(fin->pending);
  EXPECT_TRUE(fin->items.empty());
  EXPECT_TRUE(fin->to_receive().empty());
  EXPECT_TRUE(fin->to_send().empty());

  const std::string lf = "PENDING\nSEND a\nRECV b c\n\nHAVE \nDENY d";
  const std::string crlf = "PENDING\r\nSEND a\r\nRECV b c\r\n\r\nHAVE \r\nDENY d";
  auto reply = ExchangePhase1::parse(lf);
  ASSERT_TRUE(reply) << reply.error().message();
  const ExchangePhase1 expected = {true,
                                   {{ExchangeStatus::Send, "a"},
                                    {ExchangeStatus::Recv, "b c"},
                                    {ExchangeStatus::Have, ""},
                                    {ExchangeStatus::Deny, "d"}}};
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ(*ExchangePhase1::parse(crlf), expected);
  EXPECT_EQ(reply->to_receive(), std::vector<std::string_view>{"a"});
  EXPECT_EQ(reply->to_send(), std::vector<std::string_view>{"b c"});
  // A CR not followed by LF belongs to the text.
  EXPECT_EQ(ExchangePhase1::parse("FIN\nSEND a\r")->items.at(0).text, "a\r");
}

// The mode must be exactly FIN or PENDING, with no trailing space or CR. A status line needs a
// space after the word, and the word must match in upper case exactly. A leading space leaves an
// empty status word.
TEST(ExchangeReply, RefusesWithTheFirstFailure) {
  const std::vector<RefusalCase> cases = {
      {"", "empty Phase 1 response"},
      {"\nSEND a", "invalid mode: "},
      {"fin", "invalid mode: fin"},
      {"FIN ", "invalid mode: FIN "},
      {"FIN\r", "invalid mode: FIN\r"},
      {"PENDING\nSEND a\nFIN", "invalid status line: FIN"},
      {"FIN\nSEND", "invalid status line: SEND"},
      {"FIN\nsend a", "invalid status: send"},
      {"FIN\nSENDS a", "invalid status: SENDS"},
      {"FIN\n SEND a", "invalid status: "},
  };
  for (const auto& c : cases) {
    auto reply = ExchangePhase1::parse(c.data);
    ASSERT_FALSE(reply) << c.data;
    EXPECT_EQ(reply.error().message(), c.expected) << c.data;
  }
}

// A default reply formats as "FIN". Lines are joined by LF with no trailing LF, and an empty text
// still keeps its space, as in "DENY ".
TEST(ExchangeReply, FormatsWhatParseReads) {
  EXPECT_EQ(ExchangePhase1{}.format(), "FIN");
  const ExchangePhase1 reply = {true,
                                {{ExchangeStatus::Send, "//g/a/l"},
                                 {ExchangeStatus::Have, kBlobAddress},
                                 {ExchangeStatus::Recv, "//g/a/x y"},
                                 {ExchangeStatus::Deny, ""}}};
  const std::string text =
      "PENDING\nSEND //g/a/l\nHAVE " + kBlobAddress + "\nRECV //g/a/x y\nDENY ";
  EXPECT_EQ(reply.format(), text);
  EXPECT_EQ(*ExchangePhase1::parse(text), reply);
}

}  // namespace
}  // namespace vusk::segment
