// The request loop as the kernel meets it, over a SEQPACKET socket pair:
// every request is one packet, every reply one packet back.
#include "vusk/fuse/session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "fake_tree.hpp"
#include "vusk/fuse/wire.hpp"

namespace vusk::fuse {
namespace {

using testing::FakeTree;
using abi::Opcode;

// Builds one request packet: an InHeader whose len counts header and body, then the body bytes.
// The uint32 overload lets a test send raw opcode numbers such as 99.
std::string request(std::uint32_t opcode, std::uint64_t unique, std::uint64_t nodeid,
                    std::string_view body = {}) {
  abi::InHeader h{};
  h.len = static_cast<std::uint32_t>(sizeof h + body.size());
  h.opcode = opcode;
  h.unique = unique;
  h.nodeid = nodeid;
  return std::string(record_bytes(h)) + std::string(body);
}
std::string request(Opcode op, std::uint64_t unique, std::uint64_t nodeid, std::string_view body = {}) {
  return request(static_cast<std::uint32_t>(op), unique, nodeid, body);
}

// Raw bytes of any ABI record, for building request bodies.
template <class T>
std::string bytes(const T& record) {
  return std::string(record_bytes(record));
}
// Names in requests end in a NUL. Leaving the NUL off builds the malformed case.
std::string with_nul(std::string_view name) { return std::string(name) + '\0'; }

std::string read_in(std::uint64_t offset, std::uint32_t size) {
  abi::ReadIn in{};
  in.offset = offset;
  in.size = size;
  return bytes(in);
}
// A WriteIn record followed by the data, with size taken from the data's length.
std::string write_in(std::uint64_t offset, std::string_view data) {
  abi::WriteIn in{};
  in.offset = offset;
  in.size = static_cast<std::uint32_t>(data.size());
  return bytes(in) + std::string(data);
}
// valid tells which fields apply. size and mode default to 0 when a case does not need them.
std::string setattr_in(std::uint32_t valid, std::uint64_t size = 0, std::uint32_t mode = 0) {
  abi::SetattrIn in{};
  in.valid = valid;
  in.size = size;
  in.mode = mode;
  return bytes(in);
}

// One reply packet, split into its 16-byte OutHeader and the payload after it.
struct Reply {
  abi::OutHeader header;
  std::string payload;
};

struct LoopRun {
  std::optional<Result<void, SessionError>> end;
  std::vector<Reply> replies;
};

// Sends every request, closes the sending side (which reads as unmounted
// once the requests are used up), runs the loop to its end and collects
// the replies.
// With `refuse_replies` the kernel side takes no reply: every reply write fails.
LoopRun run_loop(FsTree& tree, const std::vector<std::string>& requests,
                 std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>(),
                 bool refuse_replies = false) {
  // SEQPACKET keeps every send as one packet, so each request reaches the loop whole and each
  // reply comes back as one packet.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  for (const std::string& r : requests) {
    EXPECT_EQ(::send(sv[0], r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
  }
  ::shutdown(sv[0], refuse_replies ? SHUT_RDWR : SHUT_WR);
  LoopRun run;
  // The loop runs in this thread until it ends. Every request must be queued before it starts, and
  // every reply waits in the socket until it returns.
  run.end = run_session_loop(UniqueFd(sv[1]), tree, stop);
  // A 2 MiB buffer, larger than any reply here, so no packet is cut short when received.
  std::string buf(2 << 20, '\0');
  for (;;) {
    // The loop has already ended, so the queued replies are drained without blocking. A result of
    // 0 or an error means none are left.
    const ssize_t n = ::recv(sv[0], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    Reply r{};
    EXPECT_GE(n, 16);
    std::memcpy(&r.header, buf.data(), sizeof r.header);
    EXPECT_EQ(r.header.len, static_cast<std::uint32_t>(n));
    // The payload is everything after the 16-byte header.
    r.payload = buf.substr(16, static_cast<std::size_t>(n) - 16);
    run.replies.push_back(std::move(r));
  }
  ::close(sv[0]);
  return run;
}

// True when the loop failed with ENOTCONN and the message "unmounted", which is how it ends once
// the device reads as closed.
bool ended_unmounted(const LoopRun& run) {
  return run.end && !*run.end && run.end->error().code == ENOTCONN &&
         run.end->error().message == "unmounted";
}

// Each row: the requests and the shape of every reply in order.
struct ShapeCase {
  const char* name;
  bool rw;
  std::vector<std::string> requests;
  // unique ties a reply to its request; len is the header plus the payload; error is 0 or a
  // negative errno.
  struct Expect {
    std::uint64_t unique;
    std::uint32_t len;
    std::int32_t error;
  };
  std::vector<Expect> replies;
};

// Sample tree: a file holding "hello" with mtime 2000 s and 5 ns, and a deeper file that makes sub
// a directory. //g/a is registered in the inode table so that requests can name it by number.
FakeTree sample_tree(bool rw) {
  FakeTree t(rw);
  t.files["//g/a/file"] = {"hello", {}, {2000, 5}};
  t.files["//g/a/sub/deep"] = {"x", {}, {}};
  t.inodes().insert("//g/a", true, true, false);
  return t;
}

TEST(FuseSession, ReplyShapes) {
  // INIT bodies. 7.40 gets an 80-byte reply, which is a 64-byte payload. Major 6 gets -71, EPROTO
  // on Linux. A 4-byte body gets -22, EINVAL.
  abi::InitIn init740{7, 40, 65536, 0xffffffff};
  abi::InitIn init6{6, 1, 0, 0};
  // Numbers come from a fresh table. The cases rely on inode_of giving a path the same number in
  // the sample tree's table.
  const std::uint64_t file = InodeTable("//").inode_of("//g/a/file");
  const std::uint64_t dir = InodeTable("//").inode_of("//g/a");
  abi::OpenIn rdonly{0, 0};
  abi::OpenIn wronly{1, 0};
  abi::AccessIn wants_x{1, 0};
  abi::AccessIn wants_w{2, 0};
  abi::BatchForgetIn three{3, 0};
  // A forget aimed at a node no lookup ever made.
  abi::ForgetOne one{12345, 1};
  abi::ForgetIn forget{1};
  // A reply length is 16 for a bare header plus the payload. A lookup answers 144 (a 128-byte
  // entry record), getattr 120, open and opendir 32, statfs 96, write 24, and create 160 (entry
  // and open records together). A 3-byte read at offset 1 of "hello" returns "ell", 16 + 3 = 19.
  // At offset 5 it returns nothing, 16. Errors are -38 ENOSYS, -30 EROFS, -22 EINVAL, -2 ENOENT,
  // -20 ENOTDIR, -21 EISDIR and -27 EFBIG. 424242 is a node no lookup made.
  const ShapeCase cases[] = {
      {"INIT 7.40", false, {request(Opcode::Init, 1, 0, bytes(init740))}, {{1, 80, 0}}},
      {"INIT major 6", false, {request(Opcode::Init, 2, 0, bytes(init6))}, {{2, 16, -71}}},
      {"INIT body too short", false, {request(Opcode::Init, 3, 0, "1234")}, {{3, 16, -22}}},
      {"ENOSYS opcodes",
       false,
       {request(0, 4, 1), request(5, 5, 1), request(36, 6, 1), request(44, 7, 1), request(12, 8, 1),
        request(99, 9, 1)},
       {{4, 16, -38}, {5, 16, -38}, {6, 16, -38}, {7, 16, -38}, {8, 16, -38}, {9, 16, -38}}},
      {"short reads are dropped",
       false,
       {std::string(39, '\x01'), std::string(1, '\0'), request(Opcode::Statfs, 10, 1)},
       {{10, 96, 0}}},
      {"forgets never answer",
       false,
       {request(Opcode::Forget, 11, 5, bytes(forget)),
        request(Opcode::BatchForget, 12, 0, bytes(three) + bytes(one)),
        request(Opcode::BatchForget, 13, 0, "123"), request(Opcode::Forget, 14, 5),
        request(Opcode::Releasedir, 15, 1)},
       {{15, 16, 0}}},
      {"destroy ends the loop",
       false,
       {request(Opcode::Destroy, 16, 0), request(Opcode::Statfs, 17, 1)},
       {}},
      {"lookup",
       false,
       {request(Opcode::Lookup, 20, 1, with_nul("g")),
        request(Opcode::Lookup, 21, dir, with_nul("fil")),
        request(Opcode::Lookup, 22, dir, with_nul("file")),
        request(Opcode::Lookup, 23, dir, "file"),
        request(Opcode::Lookup, 24, file, with_nul("x")),
        request(Opcode::Lookup, 25, 424242, with_nul("x")),
        request(Opcode::Lookup, 26, dir, with_nul(".")),
        request(Opcode::Lookup, 27, dir, with_nul("..")),
        request(Opcode::Lookup, 28, dir, with_nul("\xff"))},
       {{20, 144, 0},
        {21, 16, -2},
        {22, 144, 0},
        {23, 16, -2},
        {24, 16, -20},
        {25, 16, -2},
        {26, 16, -2},
        {27, 144, 0},
        {28, 16, -2}}},
      {"getattr, open, read and access read-only",
       false,
       {request(Opcode::Lookup, 30, dir, with_nul("file")), request(Opcode::Getattr, 31, file),
        request(Opcode::Getattr, 32, 424242), request(Opcode::Open, 33, file, bytes(rdonly)),
        request(Opcode::Open, 34, 424242, bytes(wronly)), request(Opcode::Open, 35, file, "x"),
        request(Opcode::Read, 36, file, read_in(1, 3)), request(Opcode::Read, 37, file, read_in(5, 3)),
        request(Opcode::Read, 38, dir, read_in(0, 3)), request(Opcode::Read, 39, file, "short"),
        request(Opcode::Access, 40, file, bytes(wants_x)),
        request(Opcode::Access, 41, file, bytes(wants_w)),
        request(Opcode::Opendir, 42, dir, bytes(rdonly))},
       {{30, 144, 0},
        {31, 120, 0},
        {32, 16, -2},
        {33, 32, 0},
        {34, 16, -30},
        {35, 16, -22},
        {36, 19, 0},
        {37, 16, 0},
        {38, 16, -21},
        {39, 16, -22},
        {40, 16, 0},
        {41, 16, -30},
        {42, 32, 0}}},
      {"writes refused read-only",
       false,
       {request(Opcode::Write, 50, file, write_in(0, "abc")),
        request(Opcode::Setattr, 51, file, setattr_in(abi::kSetSize)),
        request(Opcode::Create, 52, dir, std::string(16, '\0') + with_nul("n")),
        request(Opcode::Unlink, 53, dir, "no nul"), request(Opcode::Mkdir, 54, dir, "x"),
        request(Opcode::Rmdir, 55, dir, with_nul("sub")), request(Opcode::Flush, 56, file),
        request(Opcode::Release, 57, file)},
       {{50, 16, -30},
        {51, 16, -30},
        {52, 16, -30},
        {53, 16, -30},
        {54, 16, -30},
        {55, 16, -30},
        {56, 16, 0},
        {57, 16, 0}}},
      {"write side",
       true,
       {request(Opcode::Lookup, 60, dir, with_nul("file")),
        request(Opcode::Write, 61, file, write_in(10, "abc")),
        request(Opcode::Write, 62, file, write_in(0, "abc").substr(0, 42)),
        request(Opcode::Write, 63, file, write_in(std::uint64_t{1} << 41, "abc")),
        request(Opcode::Flush, 64, file), request(Opcode::Flush, 65, 424242),
        request(Opcode::Setattr, 66, file, "short"),
        request(Opcode::Create, 67, dir, std::string(16, '\0') + with_nul("new")),
        request(Opcode::Create, 68, dir, std::string(16, '\0') + "new"),
        request(Opcode::Create, 69, file, std::string(16, '\0') + with_nul("new")),
        request(Opcode::Mkdir, 70, dir, std::string(8, '\0') + with_nul("d")),
        request(Opcode::Mkdir, 71, 424242, std::string(8, '\0') + with_nul("d")),
        request(Opcode::Unlink, 72, dir, with_nul("nothing")),
        request(Opcode::Unlink, 73, dir, "nothing"), request(Opcode::Rmdir, 74, dir, with_nul("sub")),
        request(Opcode::Release, 75, 424242)},
       {{60, 144, 0},
        {61, 24, 0},
        {62, 16, -22},
        {63, 16, -27},
        {64, 16, 0},
        {65, 16, 0},
        {66, 16, -22},
        {67, 160, 0},
        {68, 16, -22},
        {69, 16, -20},
        {70, 144, 0},
        {71, 16, -2},
        {72, 16, -2},
        {73, 16, -22},
        {74, 16, 0},
        {75, 16, 0}}},
      {"names no entry may have",
       true,
       {request(Opcode::Create, 80, dir, std::string(16, '\0') + with_nul("|")),
        request(Opcode::Create, 81, dir, std::string(16, '\0') + with_nul("x|y")),
        request(Opcode::Mkdir, 82, dir, std::string(8, '\0') + with_nul("q|")),
        request(Opcode::Mkdir, 83, dir, std::string(8, '\0') + with_nul("..")),
        request(Opcode::Mknod, 84, dir, std::string(16, '\0') + with_nul("|x")),
        request(Opcode::Symlink, 85, dir, with_nul("a|b") + with_nul("target")),
        request(Opcode::Link, 86, dir, bytes(abi::LinkIn{2}) + with_nul("|")),
        request(Opcode::Mknod, 87, dir, std::string(16, '\0') + with_nul("fine")),
        request(Opcode::Symlink, 88, dir, with_nul("fine") + with_nul("target")),
        request(Opcode::Link, 89, dir, bytes(abi::LinkIn{2}) + with_nul("fine")),
        request(Opcode::Lookup, 90, dir, with_nul("x|y"))},
       {{80, 16, -22},
        {81, 16, -22},
        {82, 16, -22},
        {83, 16, -22},
        {84, 16, -22},
        {85, 16, -22},
        {86, 16, -22},
        {87, 16, -38},
        {88, 16, -38},
        {89, 16, -38},
        {90, 16, -2}}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh sample tree, so what one case changes cannot show in another.
    FakeTree tree = sample_tree(c.rw);
    const LoopRun run = run_loop(tree, c.requests);
    // Requests shorter than a header, forgets and DESTROY get no reply, so a case may expect fewer
    // replies than it sent requests. After DESTROY the STATFS is never read.
    ASSERT_EQ(run.replies.size(), c.replies.size());
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      // Examples from the table: "." and a name without its NUL get -2, while ".." resolves; a
      // lookup under a file gets -20; a write at offset 1 << 41 gets -27; an unlink of a missing
      // name gets -2; a mkdir of an existing name gets 144.
      EXPECT_EQ(run.replies[i].header.unique, c.replies[i].unique) << "reply " << i;
      EXPECT_EQ(run.replies[i].header.len, c.replies[i].len) << "reply " << i;
      EXPECT_EQ(run.replies[i].header.error, c.replies[i].error) << "reply " << i;
    }
  }
}

TEST(FuseSession, EndsUnmountedOnAClosedDeviceAndCleanlyOnDestroy) {
  FakeTree tree(false);
  // With no requests, the closed socket ends the loop as unmounted. DESTROY ends it with success
  // instead.
  EXPECT_TRUE(ended_unmounted(run_loop(tree, {})));
  const LoopRun destroyed = run_loop(tree, {request(Opcode::Destroy, 1, 0)});
  ASSERT_TRUE(destroyed.end);
  EXPECT_TRUE(*destroyed.end);
}

TEST(FuseSession, StopFlagSetBeforeStartReadsNothing) {
  FakeTree tree(false);
  auto stop = std::make_shared<StopFlag>();
  // A stop requested before the loop starts ends it with success before any request is read, so
  // the queued STATFS gets no reply.
  stop->request_stop();
  const LoopRun run = run_loop(tree, {request(Opcode::Statfs, 1, 1)}, stop);
  ASSERT_TRUE(run.end);
  EXPECT_TRUE(*run.end);
  EXPECT_TRUE(run.replies.empty());
}

TEST(FuseSession, RefusedRepliesDoNotEndTheLoop) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program sets it; a socket raises it
  FakeTree tree(true);
  const std::string mkdir_body = std::string(8, '\0');
  // The socket is shut down both ways, so both replies fail. The loop goes on anyway: both mkdirs
  // still apply, and it ends the usual unmounted way.
  const LoopRun run = run_loop(tree,
                               {request(Opcode::Mkdir, 1, 1, mkdir_body + with_nul("a")),
                                request(Opcode::Mkdir, 2, 1, mkdir_body + with_nul("b"))},
                               std::make_shared<StopFlag>(), true);
  EXPECT_TRUE(run.replies.empty());
  EXPECT_TRUE(ended_unmounted(run));
  // Node 1 is the root "//", so the mkdirs create //a and //b.
  EXPECT_TRUE(tree.inodes().lookup(tree.inodes().inode_of("//a")));
  EXPECT_TRUE(tree.inodes().lookup(tree.inodes().inode_of("//b")));
}

TEST(FuseSession, InitReplyRecord) {
  FakeTree tree(false);
  // The kernel offers minor 40 and a flag word that includes 0x20. The reply answers minor 31,
  // keeps only the 0x20 bit of the offer, echoes max_readahead, and sets max_write to 1 MiB.
  abi::InitIn in{7, 40, 131072, 0x12345678 | 0x20};
  const LoopRun run = run_loop(tree, {request(Opcode::Init, 1, 0, bytes(in))});
  ASSERT_EQ(run.replies.size(), 1u);
  auto out = read_record<abi::InitOut>(run.replies[0].payload);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->major, 7u);
  EXPECT_EQ(out->minor, 31u);
  EXPECT_EQ(out->flags, (0x12345678u | 0x20u) & 0x20u);
  EXPECT_EQ(out->max_write, 1048576u);
  EXPECT_EQ(out->time_gran, 1u);
  EXPECT_EQ(out->max_readahead, 131072u);
}

// Splits a READDIR payload into records. Each record is a 24-byte header, then namelen name bytes,
// then zero padding up to dirent_size(namelen). A record cut short fails the test and stops the
// split.
std::vector<std::pair<std::string, abi::Dirent>> dirents(const std::string& payload) {
  std::vector<std::pair<std::string, abi::Dirent>> out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto d = read_record<abi::Dirent>(payload, pos);
    if (!d) {
      ADD_FAILURE() << "torn record";
      break;
    }
    // The name starts right after the 24-byte header.
    out.emplace_back(payload.substr(pos + 24, d->namelen), *d);
    const std::size_t size = dirent_size(d->namelen);
    // The padding after the name must be all NUL bytes.
    EXPECT_EQ(payload.substr(pos + 24 + d->namelen, size - 24 - d->namelen),
              std::string(size - 24 - d->namelen, '\0'));
    pos += size;
  }
  return out;
}

TEST(FuseSession, ReaddirOffsetsAndPadding) {
  FakeTree tree = sample_tree(false);
  // An empty file with a nine-byte name, so its record needs padding.
  tree.files["//g/a/ninechars"] = {"", {}, {}};
  // insert returns the directory's inode number.
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    std::vector<std::string> names;
    std::vector<std::uint64_t> offs;
  };
  // dirent_size rounds 24 plus the name length up to a multiple of 8. "." and ".." take 32 each;
  // "ninechars" needs 24 + 9 = 33 and takes 40, so a 39-byte buffer holds nothing. off is where
  // the next request resumes: "." is 1, ".." 2, then file, ninechars and sub are 3 to 5. A request
  // at offset 1 resumes at "..", and offset 5 lies past the last entry.
  const Case cases[] = {
      {"dot alone fits 32", 0, 32, {"."}, {1}},
      {"dot and dotdot fit 64", 0, 64, {".", ".."}, {1, 2}},
      {"next starts at dotdot", 1, 4096, {"..", "file", "ninechars", "sub"}, {2, 3, 4, 5}},
      {"offset 2 starts with the first entry", 2, 4096, {"file", "ninechars", "sub"}, {3, 4, 5}},
      {"nine-byte name takes 40", 3, 40, {"ninechars"}, {4}},
      {"first due record too big", 3, 39, {}, {}},
      {"past the end", 5, 4096, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopRun run = run_loop(tree, {request(Opcode::Readdir, 1, dir, read_in(c.offset, c.size))});
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].header.error, 0);
    std::vector<std::string> names;
    std::vector<std::uint64_t> offs;
    for (const auto& [name, d] : dirents(run.replies[0].payload)) {
      names.push_back(name);
      offs.push_back(d.off);
      // 8 is the regular-file and 4 the directory dirent type code.
      EXPECT_EQ(d.type, name == "file" || name == "ninechars" ? 8u : 4u) << name;
      // "." carries the directory's own number and ".." the number of its parent //g.
      const std::uint64_t want = name == "."    ? dir
                                 : name == ".." ? tree.inodes().inode_of("//g")
                                                : tree.inodes().inode_of("//g/a/" + name);
      EXPECT_EQ(d.ino, want) << name;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(offs, c.offs);
  }
  // Listed entries are registered, with no lookup counted.
  auto sub = tree.inodes().lookup(tree.inodes().inode_of("//g/a/sub"));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->is_dir);
  EXPECT_EQ(sub->lookups, 0u);
}

TEST(FuseSession, BatchForgetAppliesOnlyWholeRecords) {
  FakeTree tree(false);
  InodeTable& t = tree.inodes();
  const auto a = t.insert("//a", true, true, false);
  const auto b = t.insert("//b", true, true, false);
  const auto c = t.insert("//c", true, true, false);
  // The head announces 3 records, but the third is cut to 15 bytes. a and b are forgotten and
  // leave the table, c stays, and nothing is answered.
  abi::BatchForgetIn head{3, 0};
  const std::string body = bytes(head) + bytes(abi::ForgetOne{a, 1}) + bytes(abi::ForgetOne{b, 1}) +
                           bytes(abi::ForgetOne{c, 1}).substr(0, 15);
  const LoopRun run = run_loop(tree, {request(Opcode::BatchForget, 1, 0, body)});
  EXPECT_TRUE(run.replies.empty());
  EXPECT_FALSE(t.lookup(a));
  EXPECT_FALSE(t.lookup(b));
  EXPECT_TRUE(t.lookup(c));
}

TEST(FuseSession, LookupCountsAndEntryRecord) {
  FakeTree tree = sample_tree(false);
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  // Two lookups of the same name count 2 on the inode. The entry shows a read-only regular file,
  // 0100444, with size and times taken from the tree's file and both validities set to 1.
  const LoopRun run = run_loop(tree, {request(Opcode::Lookup, 1, dir, with_nul("file")),
                                      request(Opcode::Lookup, 2, dir, with_nul("file"))});
  ASSERT_EQ(run.replies.size(), 2u);
  auto e = read_record<abi::EntryOut>(run.replies[1].payload);
  ASSERT_TRUE(e);
  const std::uint64_t ino = tree.inodes().inode_of("//g/a/file");
  EXPECT_EQ(e->nodeid, ino);
  EXPECT_EQ(e->generation, 0u);
  EXPECT_EQ(e->entry_valid, 1u);
  EXPECT_EQ(e->attr_valid, 1u);
  EXPECT_EQ(e->attr.size, 5u);
  EXPECT_EQ(e->attr.mode, 0100444u);
  EXPECT_EQ(e->attr.mtime, 2000u);
  EXPECT_EQ(e->attr.mtimensec, 5u);
  EXPECT_EQ(tree.inodes().lookup(ino)->lookups, 2u);
}

TEST(FuseSession, WritesGoToTheBufferUntilFlush) {
  FakeTree tree(true);
  tree.files["//g/a/f"] = {"abcd", {}, {}};
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  const std::uint64_t f = tree.inodes().inode_of("//g/a/f");
  // "xyz" written at 10, past the end of "abcd", leaves a zero-filled gap. A 100-byte read from 0
  // returns "Abcd", six NULs and "xyz", 13 bytes in all, and a read at 13 returns nothing. Only
  // the first of the two flushes commits.
  const LoopRun run = run_loop(
      tree, {request(Opcode::Lookup, 1, dir, with_nul("f")),
             request(Opcode::Write, 2, f, write_in(10, "xyz")),
             request(Opcode::Write, 3, f, write_in(0, "A")),
             request(Opcode::Read, 4, f, read_in(0, 100)),
             request(Opcode::Read, 5, f, read_in(13, 100)),
             request(Opcode::Flush, 6, f), request(Opcode::Flush, 7, f)});
  ASSERT_EQ(run.replies.size(), 7u);
  EXPECT_EQ(read_record<abi::WriteOut>(run.replies[1].payload)->size, 3u);
  EXPECT_EQ(run.replies[3].payload, std::string("Abcd\0\0\0\0\0\0xyz", 13));
  EXPECT_EQ(run.replies[4].payload, "");
  EXPECT_EQ(tree.commits, 1);
  EXPECT_EQ(tree.files["//g/a/f"].data.size(), 13u);
}

// Memory that cannot be had fails that request with ENOMEM; the session,
// and with it the mount, goes on.
TEST(FuseSession, RunningOutOfMemoryFailsOneRequest) {
  FakeTree tree(true);
  tree.files["//g/a/f"] = {"abcd", {}, {}};
  // With a 1 GiB memory limit, only the write at offset 2 GiB fails, with ENOMEM. The next write
  // and the flush succeed and commit "Abcd", and the loop still ends the usual unmounted way.
  tree.memory_limit = std::uint64_t{1} << 30;
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  const std::uint64_t f = tree.inodes().inode_of("//g/a/f");
  const LoopRun run = run_loop(
      tree, {request(Opcode::Lookup, 1, dir, with_nul("f")),
             request(Opcode::Write, 2, f, write_in(std::uint64_t{2} << 30, "x")),
             request(Opcode::Write, 3, f, write_in(0, "A")), request(Opcode::Flush, 4, f)});
  ASSERT_EQ(run.replies.size(), 4u);
  EXPECT_EQ(run.replies[1].header.error, -ENOMEM);
  EXPECT_EQ(run.replies[2].header.error, 0);
  EXPECT_EQ(run.replies[3].header.error, 0);
  EXPECT_EQ(tree.files["//g/a/f"].data, "Abcd");
  EXPECT_TRUE(ended_unmounted(run));
}

TEST(FuseSession, SetattrResizesAndChangesMetadata) {
  FakeTree tree(true);
  tree.files["//g/a/f"] = {"abcd", {}, {}};
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  const std::uint64_t f = tree.inodes().inode_of("//g/a/f");
  // The size change answers 100 at once. A mode change while data is pending answers with the new
  // mode but waits for the flush. A later mode change on a committed file commits by itself. A
  // setattr on the directory gets -ESTALE.
  const LoopRun run = run_loop(
      tree, {request(Opcode::Lookup, 1, dir, with_nul("f")),
             request(Opcode::Setattr, 2, f, setattr_in(abi::kSetSize, 100)),
             request(Opcode::Setattr, 3, f, setattr_in(abi::kSetMode, 0, 0100600)),
             request(Opcode::Flush, 4, f),
             request(Opcode::Setattr, 5, f, setattr_in(abi::kSetMode, 0, 0100640)),
             request(Opcode::Setattr, 6, dir, setattr_in(abi::kSetMode, 0, 0700))});
  ASSERT_EQ(run.replies.size(), 6u);
  auto sized = read_record<abi::AttrOut>(run.replies[1].payload);
  EXPECT_EQ(sized->attr.size, 100u);
  EXPECT_EQ(sized->attr_valid, 1u);
  // Pending data: the mode waits for the flush.
  EXPECT_EQ(read_record<abi::AttrOut>(run.replies[2].payload)->attr.mode, 0100600u);
  EXPECT_EQ(tree.commits, 2);  // the flush, then the clean mode change at once
  // meta.mode holds the permission bits only, 0640 out of 0100640.
  EXPECT_EQ(tree.files["//g/a/f"].meta.mode, 0640u);
  EXPECT_EQ(run.replies[5].header.error, -ESTALE);
}

TEST(FuseSession, CreateAndMkdirRecords) {
  FakeTree tree(true);
  const std::uint64_t dir = tree.inodes().insert("//g/a", true, true, false);
  abi::CreateIn create{0101, 0600, 022, 0};
  // A create of "new", then the same mkdir twice, then a listing from offset 2, which leaves out
  // "." and "..".
  const LoopRun run =
      run_loop(tree, {request(Opcode::Create, 1, dir, bytes(create) + with_nul("new")),
                      request(Opcode::Mkdir, 2, dir, std::string(8, '\0') + with_nul("d")),
                      request(Opcode::Mkdir, 3, dir, std::string(8, '\0') + with_nul("d")),
                      request(Opcode::Readdir, 4, dir, read_in(2, 4096))});
  ASSERT_EQ(run.replies.size(), 4u);
  auto entry = read_record<abi::EntryOut>(run.replies[0].payload);
  // A create reply holds an EntryOut followed by an OpenOut, read at that offset.
  auto open = read_record<abi::OpenOut>(run.replies[0].payload, sizeof(abi::EntryOut));
  ASSERT_TRUE(entry && open);
  EXPECT_EQ(entry->nodeid, tree.inodes().inode_of("//g/a/new"));
  // The created file comes back empty, with mode 0100644 and a file handle of 0.
  EXPECT_EQ(entry->attr.mode, 0100644u);
  EXPECT_EQ(entry->attr.size, 0u);
  EXPECT_EQ(open->fh, 0u);
  auto d1 = read_record<abi::EntryOut>(run.replies[1].payload);
  auto d2 = read_record<abi::EntryOut>(run.replies[2].payload);
  // A new directory has mode 040755, nlink 2 and size 4096. The second mkdir of d answers with the
  // same node and no error.
  EXPECT_EQ(d1->attr.mode, 040755u);
  EXPECT_EQ(d1->attr.nlink, 2u);
  EXPECT_EQ(d1->attr.size, 4096u);
  EXPECT_EQ(d1->nodeid, d2->nodeid);
  std::vector<std::string> names;
  for (const auto& [name, d] : dirents(run.replies[3].payload)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "new"}));
}

}  // namespace
}  // namespace vusk::fuse
