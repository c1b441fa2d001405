/*
 * Tests the reply layer. classify_reply_data splits ERROR or FATAL text into a code and a message.
 * ReplyFramer cuts one packet at a time from a byte stream, either fed in pieces or written into
 * room() and committed, and keeps the extra bytes as surplus that next() carries into the
 * following reply. The helpers frame and read_all drive the framer the way the readers do. Later
 * tests cover reply_data by packet type, Lines, build_add_args and plan_exchange.
 */
#include "vusk/client/reply.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/exchange_plan.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::client {
namespace {

// A Null packet with no headers around the given data, used as a well-formed reply in most framer
// cases.
std::string null_of(std::string_view data) {
  return packet::create_null_with_headers({}, data).value();
}

struct ClassifyCase {
  std::string name;
  std::string data;
  // nullopt means the text counts as ordinary data, not as an error.
  std::optional<ErrorReply> expected;
};

TEST(ClassifyReplyData, Table) {
  // Only upper-case ERROR or FATAL followed by a blank, in valid UTF-8, counts as an error. The
  // code runs up to the next blank and is empty after two blanks. The message is the rest, with
  // trailing white space dropped and inner blanks kept.
  const ClassifyCase cases[] = {
      {"error_with_message", "ERROR NOT_FOUND no such packet",
       ErrorReply{false, "NOT_FOUND", "no such packet"}},
      {"fatal", "FATAL INVALID bad head", ErrorReply{true, "INVALID", "bad head"}},
      {"code_only", "ERROR NOT_FOUND", ErrorReply{false, "NOT_FOUND", ""}},
      {"trailing_white_space_dropped", "ERROR NOT_FOUND gone \n \n",
       ErrorReply{false, "NOT_FOUND", "gone"}},
      {"two_blanks_empty_code", "ERROR  word", ErrorReply{false, "", "word"}},
      {"message_keeps_inner_blanks", "ERROR X a  b", ErrorReply{false, "X", "a  b"}},
      {"lower_case_is_data", "error NOT_FOUND x", std::nullopt},
      {"bare_word_is_data", "ERROR", std::nullopt},
      {"not_utf8_is_data", "ERROR \xff\xfe", std::nullopt},
      {"empty_is_data", "", std::nullopt},
      {"plain_text_is_data", "a\nb\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_reply_data(c.data), c.expected) << c.name;
  }
}

// Feeds `bytes` in blocks of `block` and reports the framer's end state.
struct Framed {
  bool complete = false;
  std::string error;
  std::string packet;
  std::string surplus;
  // Set while the framer has not yet seen a whole packet mark.
  bool before_mark = false;
};
// Stops feeding once the framer is complete, so blocks after the one that ended the packet are
// never fed. An error returns at once with only error set.
Framed frame(const std::string& bytes, std::size_t block) {
  ReplyFramer framer;
  Framed out;
  for (std::size_t at = 0; at < bytes.size() && !framer.complete(); at += block) {
    auto fed = framer.feed(std::string_view(bytes).substr(at, block));
    if (!fed) {
      out.error = fed.error().message();
      return out;
    }
  }
  out.before_mark = framer.before_mark();
  out.complete = framer.complete();
  // packet and surplus exist only once a packet is complete, so they are read only then.
  if (out.complete) {
    out.packet = std::string(framer.packet());
    out.surplus = std::string(framer.surplus());
  }
  return out;
}

TEST(ReplyFramer, EmptyOrShortStreamIsNoReply) {
  // None of these inputs holds the whole four-byte mark, so the result is no error and no packet:
  // the stream ended before any reply.
  for (std::string bytes : {std::string(), std::string("\xF0"), std::string("\xF0\x9F\x96")}) {
    const Framed f = frame(bytes, 1);
    EXPECT_TRUE(f.error.empty());
    EXPECT_FALSE(f.complete);
    EXPECT_TRUE(f.before_mark) << bytes.size();
  }
}

TEST(ReplyFramer, BareErrorTextHasNoMark) {
  // Error text without a packet fails at the mark check instead of being read as an error reply.
  EXPECT_EQ(frame("ERROR NOT_FOUND x", 4096).error, "expected packet mark, got: [69, 82, 82, 79]");
}

TEST(ReplyFramer, PacketInAnyBlockSizeWithSurplus) {
  const std::string reply = null_of("result");
  const std::string next = null_of("next").substr(0, 10);
  // Blocks of 1, 3 and 7 bytes split the mark and head at many different offsets; 4096 bytes takes
  // the reply and the next bytes in one feed.
  for (std::size_t block : {1u, 3u, 7u, 4096u}) {
    const Framed f = frame(reply + next, block);
    ASSERT_TRUE(f.complete) << block << f.error;
    EXPECT_EQ(f.packet, reply);
    // Whatever came in the same read as the end is kept as surplus.
    EXPECT_TRUE(next.starts_with(f.surplus)) << block;
  }
  // With one large block everything arrives in a single feed, so the surplus is all ten bytes of
  // next.
  EXPECT_EQ(frame(reply + next, 4096).surplus, next);
}

// Reads straight into the framer's room, as the blocking readers do, from
// a source that gives at most `per_read` bytes a read.
struct DirectCase {
  std::string name;
  std::string bytes;
  std::size_t per_read;
  std::string error;  // a fragment; empty when the packet must come out whole
  std::size_t max_reads = 0;  // 0: no bound
};

TEST(ReplyFramer, ReadsIntoItsRoom) {
  const std::string big = null_of(std::string(3 << 20, 'd'));
  const std::string next = null_of("next");
  const DirectCase cases[] = {
      {"small_with_surplus", null_of("result") + next, 1 << 20, ""},
      {"byte_by_byte", null_of("result"), 1, ""},
      // Reads grow with the reply: far fewer than one per 4 KiB block.
      {"large_in_few_reads", big + next, 1 << 30, "", 40},
      {"declared_past_bound", "\xF0\x9F\x96\xA7: 0.H3\nData-Length: 99999999999\n\nabc", 4096,
       "reply exceeds"},
      {"no_mark", "HTTP/1.1 200 OK\r\n", 4096, "expected packet mark"},
  };
  for (const auto& c : cases) {
    ReplyFramer framer;
    std::size_t at = 0, reads = 0;
    std::string error;
    while (!framer.complete() && at < c.bytes.size()) {
      // room() gives writable space of at most kReplyReadMost bytes; commit(n) then tells the
      // framer that n bytes were written there.
      const auto room = framer.room(kReplyReadMost);
      // While the packet is incomplete the room must be non-empty; an empty room would make this
      // loop spin without progress.
      ASSERT_FALSE(room.empty()) << c.name;
      // Each read is limited by the room, by the source's per_read and by what is left of the
      // input.
      const std::size_t n = std::min({room.size(), c.per_read, c.bytes.size() - at});
      std::memcpy(room.data(), c.bytes.data() + at, n);
      at += n;
      ++reads;
      if (auto fed = framer.commit(n); !fed) {
        error = fed.error().message();
        break;
      }
    }
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      continue;
    }
    ASSERT_TRUE(framer.complete()) << c.name << ": " << error;
    // The packet is the prefix of the input as long as the framer's packet, and any bytes read
    // past it must be the surplus.
    const std::string whole = c.bytes.substr(0, framer.packet().size());
    EXPECT_EQ(framer.surplus(), c.bytes.substr(whole.size(), at - whole.size())) << c.name;
    if (c.max_reads != 0) {
      EXPECT_LE(reads, c.max_reads) << c.name;
    }
    // take_packet hands over exactly the packet's bytes, without the surplus.
    EXPECT_EQ(framer.take_packet(), whole) << c.name;
    EXPECT_TRUE(whole.starts_with(kPacketMark)) << c.name;
  }
}

// A run of replies through one framer, each one's surplus carried by
// next() into the following one, comes out as separate framers would give
// it, whatever the read sizes; a surplus that cannot begin a packet fails
// as feeding it to a fresh framer does.
TEST(ReplyFramer, NextCarriesTheSurplusIntoTheFollowingReply) {
  // The middle reply holds 1.5 MiB (3 << 19), so with small reads it spans many rooms and surplus
  // carries across the large boundary.
  const std::vector<std::string> run = {null_of("one"), null_of(std::string(3 << 19, 'b')),
                                        null_of("three")};
  struct Case {
    std::string name;
    std::string tail;  // after the run
    std::size_t per_read;
    std::string error;  // from next() after the last packet; empty: none
  };
  // "odd_reads" leaves half a mark as the tail, which next() accepts; "bad_surplus" leaves bytes
  // that cannot start a packet, which next() rejects.
  const Case cases[] = {
      {"small_reads", "", 1021, ""},
      {"odd_reads", "\xF0\x9F", 4093, ""},
      {"large_reads", null_of("after"), 1 << 30, ""},
      {"bad_surplus", "ERROR x", 1 << 30, "expected packet mark, got: [69, 82, 82, 79]"},
  };
  std::string all;
  for (const auto& r : run) all += r;
  for (const auto& c : cases) {
    const std::string bytes = all + c.tail;
    ReplyFramer framer;
    std::size_t at = 0;
    std::vector<std::string> got;
    std::string error;
    // Runs once more than there are packets: next() comes before each packet but the first, and a
    // final time after the last so the tail is checked as well.
    for (std::size_t i = 0; i <= run.size() && error.empty(); ++i) {
      if (i != 0) {
        if (auto next = framer.next(); !next) {
          error = next.error().message();
          break;
        }
      }
      // After the final next() there is no packet left to read.
      if (i == run.size()) break;
      while (!framer.complete() && at < bytes.size()) {
        const auto room = framer.room(kReplyReadMost);
        const std::size_t n = std::min({room.size(), c.per_read, bytes.size() - at});
        std::memcpy(room.data(), bytes.data() + at, n);
        at += n;
        if (auto fed = framer.commit(n); !fed) {
          error = fed.error().message();
          break;
        }
      }
      ASSERT_TRUE(framer.complete()) << c.name << " " << i << ": " << error;
      got.emplace_back(framer.packet());
    }
    EXPECT_EQ(got, run) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Nothing was lost between the replies: what remains is a prefix of the tail.
    if (c.error.empty()) {
      EXPECT_TRUE(c.tail.starts_with(framer.surplus())) << c.name;
    }
  }
}

// Reads `bytes` into the framer's room in reads of at most 1 MiB.
void read_all(ReplyFramer& framer, const std::string& bytes) {
  for (std::size_t at = 0; !framer.complete() && at < bytes.size();) {
    const auto room = framer.room(kReplyReadMost);
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
    // An ASSERT in a void helper only returns from it, so callers check complete() themselves
    // afterwards.
    ASSERT_TRUE(framer.commit(n)) << at;
  }
}

// One buffer handed from reply to reply: each comes out whole over the
// stale bytes of the last, and a reply that fits reuses the same memory.
TEST(ReplyFramer, ReadsIntoAKeptRoom) {
  const std::string large = null_of(std::string(1 << 20, 'a'));
  const std::string small = null_of("b");
  const std::string larger = null_of(std::string(4 << 20, 'c'));
  struct Step {
    std::string name;
    const std::string& bytes;
    bool same_memory;
  };
  const Step steps[] = {
      {"first_grows", large, false},
      {"smaller_fits", small, true},
      {"same_size_fits", large, true},
      {"larger_grows", larger, false},
      {"smaller_after_growth_fits", small, true},
  };
  // Starts empty; each framer is built from the string the previous take_packet returned, so that
  // buffer's memory is reused when it is large enough.
  std::string room;
  for (const auto& step : steps) {
    // Records the buffer address before the move, so the check below can tell reuse from growth.
    const char* before = room.data();
    ReplyFramer framer(std::move(room));
    read_all(framer, step.bytes);
    ASSERT_TRUE(framer.complete()) << step.name;
    room = framer.take_packet();
    EXPECT_EQ(room, step.bytes) << step.name;
    // Growth happens only for the first reply and for the 4 MiB one; the small and equal-sized
    // replies after them fit the kept memory.
    EXPECT_EQ(room.data() == before, step.same_memory) << step.name;
  }
}

// In a kept room that holds the declared packet, the reads are as large as
// the peer's pieces, not doubling up from one block; past what the room
// holds they double as in a fresh framer.
TEST(ReplyFramer, KeptRoomTakesTheDeclaredRestInLargeReads) {
  const std::string large = null_of(std::string(1 << 20, 'a'));
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t most_reads;
  };
  // A room 4096 bytes larger than the packet takes it in at most two reads. With no room, reads
  // start small and double, so more than two but at most 40 are needed.
  const Case cases[] = {{"room holds it", large.size() + 4096, 2}, {"no room", 0, 40}};
  for (const Case& c : cases) {
    ReplyFramer framer(std::string(c.room, '\0'));
    std::size_t at = 0, reads = 0;
    while (!framer.complete()) {
      const auto room = framer.room(kReplyReadMost);
      const std::size_t n = std::min(room.size(), large.size() - at);
      std::memcpy(room.data(), large.data() + at, n);
      at += n;
      ++reads;
      ASSERT_TRUE(framer.commit(n)) << c.name;
    }
    EXPECT_EQ(framer.packet(), large) << c.name;
    EXPECT_LE(reads, c.most_reads) << c.name;
    if (c.room == 0) {
      EXPECT_GT(reads, 2u) << c.name;
    }
  }
}

TEST(ReplyFramer, RefusesAHeadThatCannotEnd) {
  std::string bytes = "\xF0\x9F\x96\xA7: 0.H3\n";
  // kMaxReplyHead bytes follow the first head line with no blank line, so the head cannot end
  // within the bound.
  bytes += std::string(kMaxReplyHead, 'x');
  EXPECT_NE(frame(bytes, 65536).error.find("reply exceeds"), std::string::npos);
}

TEST(ReplyFramer, RefusesADeclaredLengthBeyondTheBound) {
  // The declared length is refused as soon as the head is read, before its data arrives.
  const std::string bytes = "\xF0\x9F\x96\xA7: 0.H3\nData-Length: 99999999999\n\nabc";
  EXPECT_NE(frame(bytes, 4096).error.find("reply exceeds"), std::string::npos);
}

TEST(ReplyFramer, TamperedPacketFailsWithTheReaderText) {
  std::string reply = packet::create_blob("result").value();
  reply.back() = 'X';
  const Framed f = frame(reply, 4096);
  // A checked framer validates the whole packet, so a changed last byte gives an error instead of
  // completion.
  EXPECT_FALSE(f.complete);
  EXPECT_FALSE(f.error.empty());
}

// Unchecked, the same tampered packet is cut by its length and left for
// its reader to validate; what cannot be cut fails alike.
TEST(ReplyFramer, UncheckedCutsWithoutValidating) {
  std::string reply = packet::create_blob("result").value();
  reply.back() = 'X';
  ReplyFramer unchecked = ReplyFramer::unchecked({});
  ASSERT_TRUE(unchecked.feed(reply + "more"));
  ASSERT_TRUE(unchecked.complete());
  EXPECT_EQ(unchecked.packet(), reply);
  EXPECT_EQ(unchecked.surplus(), "more");
  // The type is still read from the head of the unvalidated packet.
  EXPECT_EQ(unchecked.packet_type(), packet::PacketType::Blob);
  for (const bool checked : {true, false}) {
    ReplyFramer framer = checked ? ReplyFramer() : ReplyFramer::unchecked({});
    // A head whose last line before the blank line is not Data-Length cannot be cut, so both modes
    // fail with the same reader message.
    auto fed = framer.feed("\xF0\x9F\x96\xA7: B.x\nX: y\n\n");
    ASSERT_FALSE(fed) << checked;
    EXPECT_EQ(fed.error().message(), "Previous line before \\n\\n is not Data-Length") << checked;
  }
}

TEST(ReplyData, ByType) {
  const auto null_data = reply_data(null_of("ERROR NOT_FOUND gone"));
  ASSERT_TRUE(null_data);
  ASSERT_TRUE(null_data->error);
  EXPECT_EQ(null_data->error->code, "NOT_FOUND");

  const auto keys = packet::generate_signing_verifying_pair();
  const auto tai = std::string(packet::Tai::now().text());
  // A Seal reply is classified in the same way as a Null reply; its FATAL data sets fatal.
  const auto seal =
      packet::create_seal(keys.signing_key, "repo", "r", "x", tai, {}, "FATAL INVALID no").value();
  const auto seal_data = reply_data(seal);
  ASSERT_TRUE(seal_data);
  ASSERT_TRUE(seal_data->error);
  EXPECT_TRUE(seal_data->error->fatal);

  // Only Seal and Null are reply types, so a Blob gives an error naming its type.
  const auto blob = reply_data(packet::create_blob("x").value());
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "expected Seal or Null response, got Blob");

  const auto ok = reply_data(null_of("a\nb\n"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->data, "a\nb\n");
}

TEST(Lines, Pieces) {
  // lines() splits at each newline, so a trailing newline gives an empty last piece and "" gives
  // one empty piece; iteration over "x\ny" yields its two lines.
  EXPECT_EQ(Lines("a\nb\n").lines(), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(Lines("").lines(), (std::vector<std::string_view>{""}));
  std::vector<std::string> walked;
  for (auto piece : Lines("x\ny")) walked.emplace_back(piece);
  EXPECT_EQ(walked, (std::vector<std::string>{"x", "y"}));
}

TEST(BuildAddArgs, Layouts) {
  // A newline is added after the header only when missing, then a blank line separates the data.
  // With nullopt the header text is returned unchanged, and empty data still adds the blank line.
  EXPECT_EQ(build_add_args("Group: g", "x"), "Group: g\n\nx");
  EXPECT_EQ(build_add_args("Group: g\n", "x"), "Group: g\n\nx");
  EXPECT_EQ(build_add_args("Group: g", std::nullopt), "Group: g");
  EXPECT_EQ(build_add_args("Group: g\n", std::nullopt), "Group: g\n");
  EXPECT_EQ(build_add_args("", "data"), "\n\ndata");
  EXPECT_EQ(build_add_args("A: b", ""), "A: b\n\n");
}

struct PlanCase {
  std::string name;
  std::string reply;
  bool refuse_recv;
  std::size_t given;
  std::string error;  // empty: planned
  ExchangePlan plan{};
};

TEST(PlanExchange, Table) {
  // RECV lines must be answered with given packets: refuse_recv rejects any, two RECV lines with
  // one packet fail, and one RECV with one packet plans. SEND lines need no given packets. FIN
  // with only HAVE and DENY is finished.
  const PlanCase cases[] = {
      {"all_have_or_deny_fin", "FIN\nHAVE ////a\nDENY ////b", true, 0, "", {true, 0, 0}},
      {"need_answered_send", "PENDING\nSEND ////a", true, 0, "", {false, 0, 1}},
      {"recv_refused", "PENDING\nRECV ////a", true, 0,
       "EXCHANGE with RECV requires exchange_with_packets"},
      {"two_recv_one_packet", "PENDING\nRECV ////a\nRECV ////b", false, 1,
       "expected 2 packets to send, got 1"},
      {"recv_with_packets", "PENDING\nRECV ////a\nSEND ////b", false, 1, "", {false, 1, 1}},
      {"not_utf8", "PENDING\n\xff", true, 0, "phase 1 response is not valid UTF-8"},
      {"bad_mode", "MAYBE", true, 0, "invalid mode: MAYBE"},
  };
  for (const auto& c : cases) {
    // The arguments are the phase 1 reply text, whether RECV is refused, and the number of packets
    // the caller has to send.
    const auto plan = plan_exchange(c.reply, c.refuse_recv, c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
      EXPECT_EQ(plan->finished, c.plan.finished) << c.name;
      EXPECT_EQ(plan->to_send, c.plan.to_send) << c.name;
      EXPECT_EQ(plan->to_receive, c.plan.to_receive) << c.name;
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vusk::client
