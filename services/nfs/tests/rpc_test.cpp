// Record marking, the call header and the reply forms.

#include <gtest/gtest.h>

#include "rpc_bytes.hpp"
#include "vusk/nfs/rpc.hpp"

namespace vusk::nfs {
namespace {

using testing::auth_sys_body;
using testing::be32;
using testing::call_bytes;
using testing::framed;

// Joins each value as a 4-byte big-endian word; for example, words({5}) is the bytes 00 00 00 05.
std::string words(std::initializer_list<std::uint32_t> ws) {
  std::string out;
  for (auto w : ws) out += be32(w);
  return out;
}

// Feeds `stream` in pieces of `step` bytes; returns the records and whether
// the reader refused the stream. With `recycle` each record's storage goes
// back to the reader, as the connection does.
struct Fed {
  // The records in the order the reader completed them.
  std::vector<std::string> records;
  // Set once feed reports TooLarge. Feeding stops there, and `records` keeps only those completed
  // before.
  bool too_large = false;
};
// A piece can finish one record and start the next, so after each Record feed is called again on
// the rest of the same piece. The loop leaves only on NeedMore.
Fed feed_all(std::string_view stream, std::size_t step, bool recycle = false) {
  RecordReader reader;
  Fed out;
  while (!stream.empty()) {
    // substr clamps at the end, so the last piece can be shorter than `step`.
    std::string_view piece = stream.substr(0, step);
    stream.remove_prefix(piece.size());
    while (true) {
      const auto st = reader.feed(piece);
      if (st == RecordReader::Status::TooLarge) {
        out.too_large = true;
        return out;
      }
      if (st == RecordReader::Status::Record) {
        std::string record = reader.take_record();
        // The record is copied into `records` before it is moved back, so the test keeps its bytes
        // while the reader gets the storage.
        out.records.push_back(record);
        if (recycle) reader.recycle(std::move(record));
        continue;
      }
      break;
    }
  }
  return out;
}

struct RecordCase {
  const char* name;
  std::string stream;
  std::vector<std::string> records;
  bool too_large;
};

// Every case runs with steps of 1, 3 and 1000 bytes, with and without recycling, so a mark or body
// split at any byte must give the same records. Step 1 splits a 4-byte mark over four feeds.
TEST(RpcRecordReader, Cases) {
  // A mark's high bit flags the last fragment and its low 31 bits give the length. In "three
  // fragments", 2, then 0, then 0x80000003 join "ab", nothing and "cde" into "abcde". A mark of
  // exactly kMaxFragment with 16 bytes after it is neither a record nor an error.
  const std::vector<RecordCase> cases = {
      {"empty last fragment", be32(0x80000000u), {""}, false},
      {"one fragment", framed("abcd"), {"abcd"}, false},
      {"three fragments",
       be32(2) + "ab" + be32(0) + be32(0x80000003u) + "cde",
       {"abcde"},
       false},
      {"two records back to back", framed("x") + framed("yz"), {"x", "yz"}, false},
      {"a short record after a long one", framed(std::string(100, 'l')) + framed("s"),
       {std::string(100, 'l'), "s"}, false},
      {"fragment over the limit", be32(0x80000000u | (kMaxFragment + 1)), {}, true},
      {"fragment of the limit waits for its bytes",
       be32(kMaxFragment) + std::string(16, 'a'),  // announced in full, bytes still missing
       {},
       false},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      for (bool recycle : {false, true}) {
        const Fed fed = feed_all(c.stream, step, recycle);
        EXPECT_EQ(fed.records, c.records) << c.name << " step " << step << " recycle " << recycle;
        EXPECT_EQ(fed.too_large, c.too_large) << c.name << " step " << step << " recycle " << recycle;
      }
    }
  }
}

// Storage handed back through recycle is reused for the next record when its capacity is at most
// kKeptRecordCapacity, and dropped when above it. The equal data pointer is the evidence of reuse.
TEST(RpcRecordReader, RecycledStorageHoldsTheNextRecord) {
  struct Case {
    const char* name;
    std::size_t spent_size;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"a 1 MiB WRITE record", (1u << 20) + 200, true},
      {"storage above the kept capacity", kKeptRecordCapacity + 1, false},
  };
  for (const auto& c : cases) {
    RecordReader reader;
    std::string spent(c.spent_size, 'w');
    // These sizes are far beyond the small-string buffer, so moving the string passes its heap
    // buffer along, and this address identifies that storage.
    const char* storage = spent.data();
    reader.recycle(std::move(spent));
    std::string next = framed("next");
    std::string_view in = next;
    ASSERT_EQ(reader.feed(in), RecordReader::Status::Record) << c.name;
    const std::string record = reader.take_record();
    EXPECT_EQ(record, "next") << c.name;
    EXPECT_EQ(record.data() == storage, c.reused) << c.name;
  }
}

// The first mark announces kMaxFragment bytes without the last bit. Filling it in 1 MiB chunks
// only ever yields NeedMore, because no record is finished.
TEST(RpcRecordReader, ExactlyTheLimitIsAcceptedAndTheSumIsBounded) {
  RecordReader reader;
  std::string header = be32(kMaxFragment);
  std::string_view in = header;
  EXPECT_EQ(reader.feed(in), RecordReader::Status::NeedMore);
  // Nothing announced is reserved: the buffer holds what arrived.
  std::string chunk(1 << 20, 'z');
  for (std::uint32_t i = 0; i < kMaxFragment / chunk.size(); ++i) {
    std::string_view part = chunk;
    ASSERT_EQ(reader.feed(part), RecordReader::Status::NeedMore);
  }
  // The record is full; one more fragment of a single byte is too much.
  std::string more = be32(0x80000001u) + "x";
  std::string_view part = more;
  // Each fragment alone is within the limit. The refusal comes from the record's running total
  // passing kMaxFragment by one byte.
  EXPECT_EQ(reader.feed(part), RecordReader::Status::TooLarge);
}

struct CallCase {
  const char* name;
  std::string record;
  // dispatched means parse_call produced a call. kind and auth_stat are read only when it did not.
  bool dispatched;
  // kind, xid and auth_stat give the error reply expected for a call that was not dispatched.
  RpcError::Kind kind;
  std::uint32_t xid;
  std::uint32_t auth_stat;
};

TEST(RpcParseCall, Cases) {
  const std::string big(kMaxOpaque + 1, 'c');
  const std::string max(kMaxOpaque, 'c');
  // An error carries the xid once four bytes exist, so "five bytes" reports 7 and shorter records
  // report 0. Message type 1 is refused. A third word of 3 gives RpcMismatch before prog is even
  // present; with 2 the parse goes on and fails on the missing fields. Flavours 2 and 6 get
  // auth_stat 5, while a truncated flavour-1 credential is still dispatched.
  const std::vector<CallCase> cases = {
      {"empty record", "", false, RpcError::Kind::GarbageArgs, 0, 0},
      {"three bytes", "abc", false, RpcError::Kind::GarbageArgs, 0, 0},
      {"five bytes", words({7}) + "x", false, RpcError::Kind::GarbageArgs, 7, 0},
      {"reply message", words({7, 1, 2, 100003}), false, RpcError::Kind::GarbageArgs, 7, 0},
      {"eight bytes", words({7, 0}), false, RpcError::Kind::GarbageArgs, 7, 0},
      {"version 3 in 12 bytes", words({7, 0, 3}), false, RpcError::Kind::RpcMismatch, 7, 0},
      {"version 2 in 12 bytes", words({7, 0, 2}), false, RpcError::Kind::GarbageArgs, 7, 0},
      {"no verifier", words({7, 0, 2, 100003, 3, 0, 0, 0}), false,
       RpcError::Kind::GarbageArgs, 7, 0},
      {"flavour 2", call_bytes(9, 100003, 3, 0, {}, 2), false, RpcError::Kind::AuthError, 9, 5},
      {"flavour 6", call_bytes(9, 100003, 3, 0, {}, 6), false, RpcError::Kind::AuthError, 9, 5},
      {"credential of 1 MiB + 1", call_bytes(9, 100003, 3, 0, {}, 0, big), false,
       RpcError::Kind::GarbageArgs, 9, 0},
      {"credential of 1 MiB", call_bytes(9, 100003, 3, 0, {}, 0, max), true, {}, 9, 0},
      {"truncated AUTH_SYS", call_bytes(9, 100003, 3, 0, {}, 1, "abcdefgh"), true, {}, 9, 0},
      {"null call", call_bytes(9, 100003, 3, 0), true, {}, 9, 0},
  };
  // Dispatched cases check only the xid; the others check kind, xid and auth_stat.
  for (const auto& c : cases) {
    const ParsedCall p = parse_call(c.record);
    ASSERT_EQ(p.call.has_value(), c.dispatched) << c.name;
    if (c.dispatched) {
      EXPECT_EQ(p.call->xid, c.xid) << c.name;
      continue;
    }
    EXPECT_EQ(p.error.kind, c.kind) << c.name;
    EXPECT_EQ(p.error.xid, c.xid) << c.name;
    EXPECT_EQ(p.error.auth_stat, c.auth_stat) << c.name;
  }
}

TEST(RpcParseCall, FieldsAndBorrowedArguments) {
  // The AUTH_SYS credential carries uid 1000, gid 100 and two gids, all present.
  const std::string rec = call_bytes(42, 100005, 3, 1, "ARGS", 1, auth_sys_body(1000, 100, 2, 2));
  const ParsedCall p = parse_call(rec);
  ASSERT_TRUE(p.call);
  EXPECT_EQ(p.call->prog, 100005u);
  EXPECT_EQ(p.call->vers, 3u);
  EXPECT_EQ(p.call->proc, 1u);
  EXPECT_EQ(p.call->args, "ARGS");
  // The arguments are a view into `rec`, its last four bytes, so a ParsedCall must not outlive the
  // record it parsed.
  EXPECT_EQ(p.call->args.data(), rec.data() + rec.size() - 4);
  ASSERT_TRUE(p.call->auth);
  EXPECT_EQ(p.call->auth->uid, 1000u);
  EXPECT_EQ(p.call->auth->gid, 100u);
}

// auth_sys_body writes a stamp, "host" as a length word plus 4 bytes, then uid and gid, which
// makes 20 bytes. Cutting it at 20 therefore drops the gid count.
TEST(RpcParseAuthSys, Cases) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The cases show a count of 17 satisfied by 16 gids, while a count of 2 needs both. The last
  // case announces a 100-byte name with only 2 bytes behind it.
  const std::vector<Case> cases = {
      {"two gids", auth_sys_body(1, 2, 2, 2), true},
      {"seventeen announced, sixteen present", auth_sys_body(1, 2, 17, 16), true},
      {"two announced, one present", auth_sys_body(1, 2, 2, 1), false},
      {"no gid count", auth_sys_body(1, 2, 0, 0).substr(0, 20), false},
      {"seven bytes", "1234567", false},
      {"machine name past the body", words({1, 100}) + "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_sys(c.body).has_value(), c.ok) << c.name;
}

// Each reply starts with the xid and 1, for a reply. Accepted forms then have 0, a null verifier
// (0, 0) and the accept status, followed by 3 3 for prog_mismatch. Rejected forms have 1, then
// either 0 with versions 2 2, or 1 with auth_stat. record_mark(24) ORs the last-fragment bit onto
// 0x18.
TEST(RpcReplies, ExactWords) {
  EXPECT_EQ((RpcError{RpcError::Kind::GarbageArgs, 5, 0}.encode()), words({5, 1, 0, 0, 0, 4}));
  EXPECT_EQ((RpcError{RpcError::Kind::RpcMismatch, 5, 0}.encode()), words({5, 1, 1, 0, 2, 2}));
  EXPECT_EQ((RpcError{RpcError::Kind::AuthError, 5, 5}.encode()), words({5, 1, 1, 1, 5}));
  EXPECT_EQ(prog_unavail_reply(5), words({5, 1, 0, 0, 0, 1}));
  EXPECT_EQ(prog_mismatch_reply(5), words({5, 1, 0, 0, 0, 2, 3, 3}));
  EXPECT_EQ(proc_unavail_reply(5), words({5, 1, 0, 0, 0, 3}));
  EXPECT_EQ(build_accepted_reply(5, "BODY"), words({5, 1, 0, 0, 0, 0}) + "BODY");
  EXPECT_EQ(record_mark(24), words({0x80000018u}));
}

TEST(RpcXdr, OpaqueFillAndLimits) {
  XdrWriter w;
  // Five bytes are padded with three zero bytes after the length word, to a multiple of four.
  w.put_opaque("abcde");
  EXPECT_EQ(w.bytes(), words({5}) + "abcde" + std::string(3, '\0'));

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    XdrFail why;
  };
  const std::vector<Case> cases = {
      {"no length", "abc", false, XdrFail::TooShort},
      {"fill missing", words({5}) + "abcde", false, XdrFail::TooShort},
      {"too large", words({kMaxOpaque + 1}), false, XdrFail::TooLarge},
      {"exact limit", words({kMaxOpaque}) + std::string(kMaxOpaque, 'a'), true, {}},
      {"empty", words({0}), true, {}},
  };
  for (const auto& c : cases) {
    XdrReader r(c.bytes);
    std::string_view out;
    XdrFail why{};
    EXPECT_EQ(r.get_opaque(out, &why), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(why, c.why) << c.name;
      // A failed get_opaque leaves the reader at position 0, even when the length word itself was
      // readable.
      EXPECT_EQ(r.position(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace vusk::nfs
