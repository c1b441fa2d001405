/*
 * Checks the FUSE wire helpers against hand-built bytes. The cases cover a request splitting into
 * header and body, fixed records read only when whole, and names cut at their NUL. They also cover
 * the INIT reply and its flag filter, reply header lengths, directory record padding against a
 * buffer limit, and the constant statfs reply.
 */
#include "vusk/fuse/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vusk::fuse {
namespace {

TEST(FuseWire, RequestsShorterThanTheHeaderAreNone) {
  // The FUSE request header is 40 bytes, so 39 bytes parse as nothing. Everything after the header
  // becomes the body.
  EXPECT_FALSE(parse_request(std::string(39, '\0')));
  abi::InHeader h{};
  h.opcode = 3;
  h.unique = 77;
  h.nodeid = 1;
  const std::string bytes = std::string(record_bytes(h)) + "body";
  auto r = parse_request(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.opcode, 3u);
  EXPECT_EQ(r->header.unique, 77u);
  EXPECT_EQ(r->body, "body");
}

TEST(FuseWire, RecordsAreReadOnlyWhenWhole) {
  const std::string body(15, '\x01');
  // InitIn needs 16 bytes, so 15 fail and 16 succeed.
  EXPECT_FALSE(read_record<abi::InitIn>(body));
  EXPECT_TRUE(read_record<abi::InitIn>(body + "x"));
  // At offset 8, 20 bytes leave 12, fewer than ForgetOne's 16. An offset past the end of an empty
  // body also fails.
  EXPECT_FALSE(read_record<abi::ForgetOne>(std::string(20, '\0'), 8));
  EXPECT_FALSE(read_record<abi::ForgetIn>("", 9));
}

TEST(FuseWire, NamesEndAtTheirNul) {
  using namespace std::string_literals;
  EXPECT_EQ(name_at("abc\0def"s), "abc");
  EXPECT_FALSE(name_at("abc"s));
  // The offset skips the first eight bytes. A name with no NUL, or a body shorter than the offset,
  // gives nothing.
  EXPECT_EQ(name_at("12345678x\0"s, 8), "x");
  EXPECT_FALSE(name_at("1234"s, 8));
  EXPECT_EQ(name_at("\0"s), "");
}

TEST(FuseWire, InitKeepsOnlyBigWrites) {
  // The kernel offers protocol 7.40, a 128 KiB readahead and every flag bit. The reply answers
  // minor 31, echoes the readahead, keeps only flag 0x20, and sets max_write to 1 MiB. Flags 0x1f
  // lack 0x20, so the reply's flags are 0.
  abi::InitIn in{7, 40, 131072, 0xffffffff};
  const abi::InitOut out = init_reply(in);
  EXPECT_EQ(out.major, 7u);
  EXPECT_EQ(out.minor, 31u);
  EXPECT_EQ(out.max_readahead, 131072u);
  EXPECT_EQ(out.flags, 0x20u);
  EXPECT_EQ(out.max_write, 1048576u);
  EXPECT_EQ(out.time_gran, 1u);
  EXPECT_EQ(out.max_pages, 0u);
  EXPECT_EQ(init_reply(abi::InitIn{7, 31, 0, 0x1f}).flags, 0u);
}

TEST(FuseWire, ReplyHeaderCountsItsPayload) {
  // len is the 16-byte header plus the payload, so 128 gives 144. The error is passed through
  // unchanged.
  const abi::OutHeader h = out_header(9, -38, 0);
  EXPECT_EQ(h.len, 16u);
  EXPECT_EQ(h.error, -38);
  EXPECT_EQ(h.unique, 9u);
  EXPECT_EQ(out_header(1, 0, 128).len, 144u);
}

TEST(FuseWire, DirectoryRecordsArePaddedToEightBytes) {
  struct Case {
    const char* name;
    std::size_t name_size;
    std::size_t record;
  };
  // A record is the 24-byte header plus the name, rounded up to 8. One byte gives 25 rounded to
  // 32, nine bytes give 33 rounded to 40, and an empty name gives exactly 24.
  const Case cases[] = {
      {"one byte", 1, 32}, {"eight bytes", 8, 32}, {"nine bytes", 9, 40}, {"empty", 0, 24}};
  for (const Case& c : cases) EXPECT_EQ(dirent_size(c.name_size), c.record) << c.name;

  std::string buf;
  // The arguments are a limit of 64, inode 5, offset 3, file type and a nine-byte name. The record
  // stores the type as 8, and the name's 9 bytes are followed by 7 zero bytes of padding.
  ASSERT_TRUE(add_dirent(buf, 64, 5, 3, abi::kTypeFile, "abcdefghi"));
  ASSERT_EQ(buf.size(), 40u);
  auto head = read_record<abi::Dirent>(buf);
  EXPECT_EQ(head->ino, 5u);
  EXPECT_EQ(head->off, 3u);
  EXPECT_EQ(head->namelen, 9u);
  EXPECT_EQ(head->type, 8u);
  EXPECT_EQ(buf.substr(24, 9), "abcdefghi");
  EXPECT_EQ(buf.substr(33), std::string(7, '\0'));
  // 40 + 32 > 64: nothing appended.
  EXPECT_FALSE(add_dirent(buf, 64, 6, 4, abi::kTypeDir, "x"));
  EXPECT_EQ(buf.size(), 40u);
  // With a limit of 72, 40 + 32 fits exactly.
  EXPECT_TRUE(add_dirent(buf, 72, 6, 4, abi::kTypeDir, "x"));
}

TEST(FuseWire, StatfsIsFixed) {
  // Every statfs reply reports 4096-byte blocks, 255-byte names and zero for all block and file
  // counts.
  const abi::Kstatfs s = statfs_reply();
  EXPECT_EQ(s.bsize, 4096u);
  EXPECT_EQ(s.frsize, 4096u);
  EXPECT_EQ(s.namelen, 255u);
  EXPECT_EQ(s.blocks + s.bfree + s.bavail + s.files + s.ffree, 0u);
}

}  // namespace
}  // namespace vusk::fuse
