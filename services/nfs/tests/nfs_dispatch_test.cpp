// The NFS procedures over a tree of plain maps: status tables, reply
// layouts and budgets.

#include <gtest/gtest.h>

#include "memory_tree.hpp"
#include "rpc_bytes.hpp"
#include "vusk/nfs/nfs.hpp"

namespace vusk::nfs {
namespace {

using testing::be32;
using testing::MemoryFile;
using testing::MemoryTree;

// Numbered from 1 in order, so COMMIT is 21 and 22 is past the last procedure.
enum Proc : std::uint32_t {
  GETATTR = 1, SETATTR, LOOKUP, ACCESS, READLINK, READ, WRITE, CREATE, MKDIR, SYMLINK, MKNOD,
  REMOVE, RMDIR, RENAME, LINK, READDIR, READDIRPLUS, FSSTAT, FSINFO, PATHCONF, COMMIT
};

// Argument builder.
struct Args {
  // Each helper appends to w and returns the builder, so arguments chain in wire order; raw adds
  // bytes with no length word, and raw_fh sends any bytes as an opaque handle.
  XdrWriter w;
  Args& fh(const Handle& h) { w.put_opaque(handle_bytes(h)); return *this; }
  Args& raw_fh(std::string_view b) { w.put_opaque(b); return *this; }
  Args& name(std::string_view n) { w.put_string(n); return *this; }
  Args& u32(std::uint32_t v) { w.put_u32(v); return *this; }
  Args& u64(std::uint64_t v) { w.put_u64(v); return *this; }
  Args& raw(std::string_view b) { w.put_raw(b); return *this; }
  std::string str() const { return w.bytes(); }
};

// Reply reader.
struct Body {
  std::string bytes;
  // r reads from bytes, so bytes is declared first; the constructor points r at the moved-in
  // string.
  XdrReader r{bytes};
  explicit Body(std::string b) : bytes(std::move(b)), r(bytes) {}
  // A read past the end fails the EXPECT and yields 0, so a short reply shows up as a test failure
  // rather than a crash.
  std::uint32_t u32() { std::uint32_t v = 0; EXPECT_TRUE(r.get_u32(v)); return v; }
  std::uint64_t u64() { std::uint64_t v = 0; EXPECT_TRUE(r.get_u64(v)); return v; }
  std::string opaque() { std::string_view v; EXPECT_TRUE(r.get_opaque(v)); return std::string(v); }
  // Reads a fixed-length field with no length word, such as a verifier.
  std::string fixed(std::size_t n) { std::string v(r.rest().substr(0, n)); r.skip(n); return v; }
  // post_op_attr: the attributes' size field when present.
  std::optional<std::uint64_t> post_op_size() {
    // The size sits 20 bytes into the attributes, after the type, mode, nlink, uid and gid words.
    if (u32() == 0) return std::nullopt;
    std::string a = fixed(kFattr3Size);
    XdrReader ar(a, 20);
    std::uint64_t size = 0;
    ar.get_u64(size);
    return size;
  }
};

class NfsProcedures : public ::testing::Test {
 protected:
  // Both trees get the same stored files and differ only in the write flag, so each check can run
  // on both.
  MemoryTree ro{"//", false};
  MemoryTree rw{"//", true};

  void SetUp() override {
    for (MemoryTree* t : {&ro, &rw}) {
      // hello.txt has every attribute set, so GETATTR shows them; big is 10 bytes longer than
      // kRtmax, for the READ cap test.
      t->stored["//g/a/l/hello.txt"] = MemoryFile{"hello world", 0640, 1000, 100, {1700000000, 5}};
      t->stored["//g/a/l/big"] = MemoryFile{std::string(kRtmax + 10, 'b'), {}, {}, {}, {}};
    }
  }

  static Body call(MemoryTree& t, std::uint32_t proc, const Args& a) {
    // A body that run_procedure could not build fails the test and is read as empty.
    auto body = run_procedure(proc, a.str(), t);
    EXPECT_TRUE(body);
    return Body(body.value_or(""));
  }
  static Handle root(MemoryTree& t) { return t.handles().root_handle(); }
  // Walks from the root by LOOKUP.
  static Handle walk(MemoryTree& t, std::initializer_list<const char*> names) {
    // Handles got by LOOKUP are issued, unlike ones built with make_handle alone, so later calls
    // with them are not Stale.
    Handle h = root(t);
    for (const char* n : names) {
      Body b = call(t, LOOKUP, Args().fh(h).name(n));
      EXPECT_EQ(b.u32(), kNfs3Ok) << n;
      h = *handle_from_bytes(b.opaque());
    }
    return h;
  }
};

TEST_F(NfsProcedures, BadHandleThenStaleWithEachFailureBody) {
  // 31 bytes, one short of a handle, so it cannot parse.
  const std::string short_fh(31, 'V');
  const Handle unissued = make_handle("//", "//nowhere", true);
  struct Case {
    std::uint32_t proc;
    // 4 is the status alone, 8 adds one empty attribute flag, and 12 adds two, an empty wcc_data.
    std::size_t failure_size;  // status plus failure results
  };
  const std::vector<Case> cases = {
      {GETATTR, 4}, {LOOKUP, 8}, {ACCESS, 8}, {READ, 8}, {READDIR, 8}, {READDIRPLUS, 8},
      {FSSTAT, 8}, {FSINFO, 8}, {PATHCONF, 8}, {SETATTR, 12}, {WRITE, 12}, {CREATE, 12},
      {MKDIR, 12}, {REMOVE, 12}, {RMDIR, 12}, {COMMIT, 12},
  };
  for (const auto& c : cases) {
    for (MemoryTree* t : {&ro, &rw}) {
      Body bad = call(*t, c.proc, Args().raw_fh(short_fh).name("x"));
      // The handle is checked before the read-only refusal, so ro also answers BADHANDLE to
      // changes.
      EXPECT_EQ(bad.u32(), kNfs3ErrBadhandle) << c.proc;  // before ROFS
      EXPECT_EQ(bad.bytes.size(), c.failure_size) << c.proc;
      // Right length, but the leading bytes do not match a real handle's.
      Body magic = call(*t, c.proc, Args().raw_fh("VUSJ" + std::string(28, '\0')).name("x"));
      EXPECT_EQ(magic.u32(), kNfs3ErrBadhandle) << c.proc;
    }
    // Extra zero bytes let every procedure's arguments parse fully, so the reply reflects the
    // handle check; this handle parses but was never issued.
    Body stale = call(rw, c.proc, Args().fh(unissued).name("x").raw(std::string(64, '\0')));
    EXPECT_EQ(stale.u32(), kNfs3ErrStale) << c.proc;
    EXPECT_EQ(stale.bytes.size(), c.failure_size) << c.proc;
  }
}

TEST_F(NfsProcedures, FlippedKindByteIsStale) {
  std::string fh(handle_bytes(root(ro)));
  // Byte 4 carries the directory flag, '\1' for a directory as the MKDIR test shows; clearing it
  // gives a file handle for the root path, which was never issued.
  fh[4] = 0;
  EXPECT_EQ(call(ro, GETATTR, Args().raw_fh(fh)).u32(), kNfs3ErrStale);
}

TEST_F(NfsProcedures, ChangesWithoutWriteFlagAreReadOnly) {
  const Handle file = walk(ro, {"g", "a", "l", "hello.txt"});
  for (std::uint32_t p : {SETATTR, WRITE, CREATE, MKDIR, REMOVE, RMDIR, COMMIT}) {
    // Procedures that act on a file get the file's handle; the others get the root.
    Body b = call(ro, p, Args().fh(p == SETATTR || p == WRITE || p == COMMIT ? file : root(ro))
                            .name("x"));
    EXPECT_EQ(b.u32(), kNfs3ErrRofs) << p;
    // Status plus an empty wcc_data, and nothing is committed.
    EXPECT_EQ(b.bytes.size(), 12u) << p;
  }
  EXPECT_EQ(ro.commits, 0);
}

TEST_F(NfsProcedures, RefusedProceduresIgnoreEverything) {
  struct Case {
    std::uint32_t proc;
    std::uint32_t status;
    std::size_t size;
  };
  // 30 and 22 are the statuses the StatusOfEachKind table gives ReadOnly and Invalid. Sizes follow
  // each result's shape: 20 for RENAME's two wcc_data, 16 for LINK's attributes plus wcc_data.
  for (const Case& c : std::vector<Case>{{SYMLINK, 30, 12}, {MKNOD, 30, 12}, {RENAME, 30, 20},
                                         {LINK, 30, 16}, {READLINK, 22, 8}}) {
    for (MemoryTree* t : {&ro, &rw}) {
      Body b = call(*t, c.proc, Args().raw("garbage"));
      EXPECT_EQ(b.u32(), c.status) << c.proc;
      EXPECT_EQ(b.bytes.size(), c.size) << c.proc;
    }
  }
  // 22 is no procedure, so run_procedure fails and dispatch answers PROC_UNAVAIL; procedure 0 gets
  // an empty accepted reply.
  EXPECT_FALSE(run_procedure(22, "", ro));
  EXPECT_EQ(dispatch(9, 22, "", ro), proc_unavail_reply(9));
  EXPECT_EQ(dispatch(9, 0, "", ro), build_accepted_reply(9, ""));
}

TEST_F(NfsProcedures, ProgramsAndVersions) {
  struct Case {
    const char* name;
    std::uint32_t prog, vers;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"nfs 3", 100003, 3, build_accepted_reply(4, "")},
      {"nfs 2", 100003, 2, prog_mismatch_reply(4)},
      {"nfs 4", 100003, 4, prog_mismatch_reply(4)},
      {"mount 3", 100005, 3, build_accepted_reply(4, "")},
      {"mount 1", 100005, 1, prog_mismatch_reply(4)},
      {"portmapper", 100000, 2, prog_unavail_reply(4)},
  };
  for (const auto& c : cases) {
    // Procedure 0 for each program and version: only NFS 3 and MOUNT 3 are accepted, other
    // versions of those are a mismatch, and an unknown program is unavailable.
    RpcCall call{{}, 4, c.prog, c.vers, 0, std::nullopt};
    EXPECT_EQ(dispatch_rpc(call, ro), c.reply) << c.name;
  }
}

TEST_F(NfsProcedures, GetattrLayout) {
  const Handle file = walk(ro, {"g", "a", "l", "hello.txt"});
  Body b = call(ro, GETATTR, Args().fh(file));
  EXPECT_EQ(b.u32(), kNfs3Ok);
  ASSERT_EQ(b.bytes.size(), 4 + kFattr3Size);
  EXPECT_EQ(b.u32(), kTypeReg);
  EXPECT_EQ(b.u32(), 0640u);
  EXPECT_EQ(b.u32(), 1u);     // nlink
  EXPECT_EQ(b.u32(), 1000u);  // uid
  EXPECT_EQ(b.u32(), 100u);   // gid
  EXPECT_EQ(b.u64(), 11u);    // size
  EXPECT_EQ(b.u64(), 11u);    // used
  EXPECT_EQ(b.u64(), 0u);     // rdev
  EXPECT_EQ(b.fixed(8), std::string("\0\0\0\0vusk", 8));
  // fileid comes from fileid_of the handle, not from stored data.
  EXPECT_EQ(b.u64(), fileid_of(file));
  // atime, mtime and ctime all carry the file's one time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.u32(), 1700000000u);
    EXPECT_EQ(b.u32(), 5u);
  }
  Body dir = call(ro, GETATTR, Args().fh(root(ro)));
  EXPECT_EQ(dir.u32(), kNfs3Ok);
  EXPECT_EQ(dir.u32(), kTypeDir);
  // Directories show 0555 on ro; the rw root shows 0755, read after the status and type words.
  EXPECT_EQ(dir.u32(), 0555u);
  EXPECT_EQ(call(rw, GETATTR, Args().fh(root(rw))).fixed(12).substr(8), be32(0755));
}

TEST_F(NfsProcedures, Lookup) {
  const Handle g = walk(ro, {"g"});
  // "." gives back the very bytes sent, attributes twice.
  Body dot = call(ro, LOOKUP, Args().fh(g).name("."));
  EXPECT_EQ(dot.u32(), kNfs3Ok);
  EXPECT_EQ(dot.opaque(), handle_bytes(g));
  // Two post_op_attr follow: the object's, then the directory's.
  EXPECT_TRUE(dot.post_op_size());
  EXPECT_TRUE(dot.post_op_size());
  // ".." of //g is the root; ".." of the root is the root.
  for (const Handle& from : {g, root(ro)}) {
    Body up = call(ro, LOOKUP, Args().fh(from).name(".."));
    EXPECT_EQ(up.u32(), kNfs3Ok);
    EXPECT_EQ(up.opaque(), handle_bytes(root(ro)));
  }
  Body missing = call(ro, LOOKUP, Args().fh(g).name("nope"));
  EXPECT_EQ(missing.u32(), kNfs3ErrNoent);
  // NOENT still carries the directory's attributes.
  EXPECT_TRUE(missing.post_op_size());
  Body bad_name = call(ro, LOOKUP, Args().fh(g).name("\xff"));
  EXPECT_EQ(bad_name.u32(), kNfs3ErrInval);
  // A name that is not UTF-8 is INVAL, with only the status and an empty attribute flag.
  EXPECT_EQ(bad_name.bytes.size(), 8u);
  // A bad name wins over a stale handle.
  EXPECT_EQ(call(ro, LOOKUP, Args().fh(make_handle("//", "//x", true)).name("\xff")).u32(),
            kNfs3ErrInval);
  const Handle file = walk(ro, {"g", "a", "l", "hello.txt"});
  // LOOKUP inside a file is NOTDIR.
  EXPECT_EQ(call(ro, LOOKUP, Args().fh(file).name("x")).u32(), kNfs3ErrNotdir);
}

TEST_F(NfsProcedures, DotDotNeverLeavesAMountedSubtree) {
  // This tree's root is //g/a, so ".." from it stays at //g/a.
  MemoryTree t("//g/a", false);
  Body up = call(t, LOOKUP, Args().fh(root(t)).name(".."));
  EXPECT_EQ(up.u32(), kNfs3Ok);
  EXPECT_EQ(up.opaque(), handle_bytes(root(t)));
}

TEST_F(NfsProcedures, AccessMasks) {
  const Handle file_ro = walk(ro, {"g", "a", "l", "hello.txt"});
  const Handle file_rw = walk(rw, {"g", "a", "l", "hello.txt"});
  // Skips the object attributes and returns the granted mask.
  auto granted = [](Body b) {
    EXPECT_EQ(b.u32(), kNfs3Ok);
    b.post_op_size();
    return b.u32();
  };
  // 0x3f asks for six bits; a directory grants 0x23 on both trees.
  EXPECT_EQ(granted(call(ro, ACCESS, Args().fh(root(ro)).u32(0x3f))), 0x23u);
  EXPECT_EQ(granted(call(rw, ACCESS, Args().fh(root(rw)).u32(0x3f))), 0x23u);
  // A file grants only 0x01 when read-only and 0x1d when writable; with no mask argument, nothing
  // is granted.
  EXPECT_EQ(granted(call(ro, ACCESS, Args().fh(file_ro).u32(0x3f))), 0x01u);
  EXPECT_EQ(granted(call(rw, ACCESS, Args().fh(file_rw).u32(0x3f))), 0x1du);
  EXPECT_EQ(granted(call(ro, ACCESS, Args().fh(file_ro))), 0u);  // mask missing
}

struct ReadResult {
  std::uint32_t status = 0;
  std::uint32_t count = 0;
  bool eof = false;
  std::string data;
};

// A missing offset or count leaves the arguments short, to test how READ handles truncated input.
ReadResult read(MemoryTree& t, const Handle& h, std::optional<std::uint64_t> offset,
                std::optional<std::uint32_t> count) {
  Args a;
  a.fh(h);
  if (offset) a.u64(*offset);
  if (count) a.u32(*count);
  // READ results are the status, file attributes, count, an eof word, then the data.
  Body b(run_procedure(READ, a.str(), t).value_or(""));
  ReadResult out;
  out.status = b.u32();
  if (out.status != kNfs3Ok) return out;
  b.post_op_size();
  out.count = b.u32();
  out.eof = b.u32() != 0;
  out.data = b.opaque();
  return out;
}

TEST_F(NfsProcedures, Read) {
  const Handle file = walk(ro, {"g", "a", "l", "hello.txt"});
  struct Case {
    const char* name;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint32_t> count;
    std::string data;
    bool eof;
  };
  const std::vector<Case> cases = {
      {"whole", 0, 100, "hello world", true},
      {"exact end", 6, 5, "world", true},
      {"middle", 2, 3, "llo", false},
      {"count 0", 0, 0, "", false},
      {"beyond the end", 50, 10, "", true},
      {"count missing", 0, std::nullopt, "", false},
      {"offset near the top", ~std::uint64_t{0}, 10, "", true},
  };
  // eof is true only when the read reaches the end: "middle" 2+3 < 11 is false, "exact end" 6+5 =
  // 11 is true, and an offset of 2^64-1 gives empty data with eof rather than wrapping.
  for (const auto& c : cases) {
    const ReadResult r = read(ro, file, c.offset, c.count);
    EXPECT_EQ(r.status, kNfs3Ok) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
    EXPECT_EQ(r.count, c.data.size()) << c.name;
    EXPECT_EQ(r.eof, c.eof) << c.name;
  }
  EXPECT_EQ(read(ro, root(ro), 0, 10).status, kNfs3ErrIsdir);
}

TEST_F(NfsProcedures, ReadNeverReturnsMoreThanRtmax) {
  const Handle big = walk(ro, {"g", "a", "l", "big"});
  // A count of 4*kRtmax is cut to kRtmax with eof false; the read from offset kRtmax gets the 10
  // remaining bytes and eof.
  const ReadResult first = read(ro, big, 0, 4 * kRtmax);
  EXPECT_EQ(first.count, kRtmax);
  EXPECT_FALSE(first.eof);
  const ReadResult rest = read(ro, big, kRtmax, 4 * kRtmax);
  EXPECT_EQ(rest.count, 10u);
  EXPECT_TRUE(rest.eof);
}

struct Listed {
  std::uint32_t status = 0;
  std::string verifier;
  std::vector<std::string> names;
  std::vector<std::uint64_t> cookies;
  bool eof = false;
};

// Checks each reply's layout: an error is exactly 8 bytes; a success is directory attributes, an
// 8-byte verifier, entries each led by a 1 word (fileid, name, cookie and, for PLUS, attributes
// and a present handle of kHandleSize), then a 0 word, eof and nothing after.
Listed readdir(MemoryTree& t, bool plus, const Args& a) {
  Body b(run_procedure(plus ? READDIRPLUS : READDIR, a.str(), t).value_or(""));
  Listed out;
  out.status = b.u32();
  if (out.status != kNfs3Ok) {
    EXPECT_EQ(b.bytes.size(), 8u);
    return out;
  }
  b.post_op_size();
  out.verifier = b.fixed(8);
  while (b.u32() == 1) {
    b.u64();
    out.names.push_back(b.opaque());
    out.cookies.push_back(b.u64());
    if (plus) {
      b.post_op_size();
      EXPECT_EQ(b.u32(), 1u);
      EXPECT_EQ(b.opaque().size(), kHandleSize);
    }
  }
  out.eof = b.u32() != 0;
  EXPECT_EQ(b.r.remaining(), 0u);
  return out;
}

TEST_F(NfsProcedures, ReaddirCookiesAndVerifiers) {
  for (const char* n : {"a", "b", "c", "d", "e"}) ro.stored[std::string("//v/w/x/") + n] = {};
  const Handle dir = walk(ro, {"v", "w", "x"});
  // "anything" fills the 8-byte verifier slot; with cookie 0 the listing starts at the beginning
  // and any verifier is taken.
  const Listed all = readdir(ro, false, Args().fh(dir).u64(0).raw("anything"));
  ASSERT_EQ(all.status, kNfs3Ok);
  EXPECT_EQ(all.names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Cookies count entries from 1, so cookie 3 resumes after "c".
  EXPECT_EQ(all.cookies, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(all.eof);
  // The verifier is cookie_verifier of the directory path.
  EXPECT_EQ(all.verifier, cookie_verifier("//v/w/x"));
  const Listed from3 = readdir(ro, false, Args().fh(dir).u64(3).raw(all.verifier));
  EXPECT_EQ(from3.names, (std::vector<std::string>{"d", "e"}));
  const std::string foreign = cookie_verifier("//v/w");
  // A verifier from another directory with a nonzero cookie is BAD_COOKIE in both forms.
  EXPECT_EQ(readdir(ro, false, Args().fh(dir).u64(2).raw(foreign)).status, kNfs3ErrBadCookie);
  EXPECT_EQ(readdir(ro, true, Args().fh(dir).u64(2).raw(foreign)).status, kNfs3ErrBadCookie);
  EXPECT_EQ(readdir(ro, false, Args().fh(dir).u64(2).raw(std::string(8, '\0'))).status, kNfs3Ok);
  // The verifier depends on the path alone.
  ro.stored["//v/w/x/f"] = {};
  // Adding a file leaves the verifier unchanged.
  EXPECT_EQ(readdir(ro, false, Args().fh(dir)).verifier, all.verifier);
  const Handle file = walk(ro, {"v", "w", "x", "a"});
  // Both forms are NOTDIR on a file.
  EXPECT_EQ(readdir(ro, false, Args().fh(file)).status, kNfs3ErrNotdir);
  EXPECT_EQ(readdir(ro, true, Args().fh(file)).status, kNfs3ErrNotdir);
}

TEST_F(NfsProcedures, ReaddirBudgetCountsExactBytes) {
  ro.stored["//o/n/e/five5"] = {};
  const Handle dir = walk(ro, {"o", "n", "e"});
  // status 4 + post_op_attr 88 + verifier 8 + closing 8 + entry 24 + 8.
  const std::uint32_t exact = 4 + 88 + 8 + 8 + 32;
  const Listed fits = readdir(ro, false, Args().fh(dir).u64(0).raw(std::string(8, '\0')).u32(exact));
  EXPECT_EQ(fits.names.size(), 1u);
  EXPECT_TRUE(fits.eof);
  const Listed tight =
      readdir(ro, false, Args().fh(dir).u64(0).raw(std::string(8, '\0')).u32(exact - 1));
  EXPECT_TRUE(tight.names.empty());
  EXPECT_FALSE(tight.eof);
  // PLUS: the entry costs 152 + 8 against maxcount and 20 + 8 against dircount.
  const std::uint32_t plus_exact = 4 + 88 + 8 + 8 + 160;
  auto plus = [&](std::uint32_t dircount, std::uint32_t maxcount) {
    return readdir(ro, true,
                   Args().fh(dir).u64(0).raw(std::string(8, '\0')).u32(dircount).u32(maxcount));
  };
  EXPECT_EQ(plus(28, plus_exact).names.size(), 1u);
  EXPECT_TRUE(plus(28, plus_exact - 1).names.empty());
  EXPECT_TRUE(plus(27, plus_exact).names.empty());
}

TEST_F(NfsProcedures, ReaddirplusRegistersTheEntryThatDoesNotFit) {
  MemoryTree t("//", false);
  t.stored["//q/r/s/f"] = {};
  // The directory handle is issued by hand, with no LOOKUP of f.
  t.handles().insert("//q/r/s", true);
  const Handle dir = make_handle("//", "//q/r/s", true);
  // A budget of 1 fits no entry.
  const Listed none = readdir(t, true, Args().fh(dir).u64(0).raw(std::string(8, '\0')).u32(1));
  EXPECT_TRUE(none.names.empty());
  EXPECT_FALSE(none.eof);
  // The entry that did not fit still had its handle issued, so GETATTR on f is not Stale.
  EXPECT_EQ(call(t, GETATTR, Args().fh(make_handle("//", "//q/r/s/f", false))).u32(), kNfs3Ok);
}

TEST_F(NfsProcedures, ReaddirDefaults) {
  ro.stored["//d/e/f/x"] = {};
  const Handle dir = walk(ro, {"d", "e", "f"});
  // READDIR with no count and READDIRPLUS with only a dircount still return the one entry through
  // to eof.
  EXPECT_TRUE(readdir(ro, false, Args().fh(dir).u64(0).raw(std::string(8, '\0'))).eof);
  EXPECT_TRUE(readdir(ro, true, Args().fh(dir).u64(0).raw(std::string(8, '\0')).u32(4096)).eof);
}

TEST_F(NfsProcedures, FilesystemConstants) {
  for (MemoryTree* t : {&ro, &rw}) {
    Body info = call(*t, FSINFO, Args().fh(root(*t)));
    EXPECT_EQ(info.u32(), kNfs3Ok);
    EXPECT_TRUE(info.post_op_size());
    // Read, write and directory sizes in the FSINFO order. Then come a maximum file size of 2^40,
    // the same as MemoryTree's default limit, a time delta of 0 and 1, and a final word 8.
    for (std::uint32_t v : {1048576u, 131072u, 4096u, 1048576u, 131072u, 4096u, 8192u})
      EXPECT_EQ(info.u32(), v);
    EXPECT_EQ(info.u64(), std::uint64_t{1} << 40);
    EXPECT_EQ(info.u32(), 0u);
    EXPECT_EQ(info.u32(), 1u);
    EXPECT_EQ(info.u32(), 8u);
    EXPECT_EQ(info.r.remaining(), 0u);
  }
  Body stat = call(ro, FSSTAT, Args().fh(root(ro)));
  EXPECT_EQ(stat.u32(), kNfs3Ok);
  stat.post_op_size();
  // Total bytes are 2^40 and files 2^32, with nothing free or available, then invarsec 0.
  for (std::uint64_t v : {std::uint64_t{1} << 40, 0ul, 0ul, std::uint64_t{1} << 32, 0ul, 0ul})
    EXPECT_EQ(stat.u64(), v);
  EXPECT_EQ(stat.u32(), 0u);
  EXPECT_EQ(stat.r.remaining(), 0u);
  Body conf = call(ro, PATHCONF, Args().fh(walk(ro, {"g", "a", "l", "hello.txt"})));
  EXPECT_EQ(conf.u32(), kNfs3Ok);
  // PATHCONF carries the file's attributes, size 11, then six fixed words.
  EXPECT_EQ(conf.post_op_size(), 11u);
  for (std::uint32_t v : {1u, 255u, 1u, 1u, 0u, 1u}) EXPECT_EQ(conf.u32(), v);
}

TEST_F(NfsProcedures, WriteThenRead) {
  const Handle dir = walk(rw, {"g", "a", "l"});
  // CREATE with mode word 0, then seven zero words for the attributes; the reply flags the handle
  // as present with a 1 word.
  Body created = call(rw, CREATE, Args().fh(dir).name("new").u32(0).u32(0).u32(0).u32(0).u32(0)
                                      .u32(0).u32(0));
  ASSERT_EQ(created.u32(), kNfs3Ok);
  EXPECT_EQ(created.u32(), 1u);
  const Handle file = *handle_from_bytes(created.opaque());
  // A new file is empty.
  EXPECT_EQ(created.post_op_size(), 0u);
  // Offset 10, count 3, stability 2; name() sends the data as a length-prefixed string.
  Body w = call(rw, WRITE, Args().fh(file).u64(10).u32(3).u32(2).name("xyz"));
  EXPECT_EQ(w.u32(), kNfs3Ok);
  EXPECT_EQ(w.u64(), 0u);  // empty wcc_data
  EXPECT_EQ(w.u32(), 3u);
  EXPECT_EQ(w.u32(), 0u);  // UNSTABLE although FILE_SYNC was asked
  // The write verifier is eight zero bytes.
  EXPECT_EQ(w.fixed(8), std::string(8, '\0'));
  // The ten unwritten bytes read back as zeros.
  EXPECT_EQ(read(rw, file, 0, 13).data, std::string(10, '\0') + "xyz");
}

TEST_F(NfsProcedures, WriteLimits) {
  const Handle file = walk(rw, {"g", "a", "l", "hello.txt"});
  // Exactly kMaxOpaque bytes of data are accepted; one byte more is INVAL.
  EXPECT_EQ(call(rw, WRITE, Args().fh(file).u64(0).u32(0).u32(0).name(std::string(kMaxOpaque, 'w')))
                .u32(),
            kNfs3Ok);
  EXPECT_EQ(call(rw, WRITE, Args().fh(file).u64(0).u32(0).u32(0)
                              .name(std::string(kMaxOpaque + 1, 'w'))).u32(),
            kNfs3ErrInval);
  // An offset of 2^41 is past the tree's 2^40 limit, so FBIG, and the file stays readable
  // afterwards.
  EXPECT_EQ(call(rw, WRITE, Args().fh(file).u64(std::uint64_t{1} << 41).u32(1).u32(0).name("x"))
                .u32(),
            kNfs3ErrFbig);
  EXPECT_EQ(call(rw, GETATTR, Args().fh(file)).u32(), kNfs3Ok);
}

TEST_F(NfsProcedures, Setattr) {
  const Handle file = walk(rw, {"g", "a", "l", "hello.txt"});
  // Sends raw attribute words after the handle; every reply is 12 bytes, the status plus an empty
  // wcc_data.
  auto sattr = [&](std::initializer_list<std::uint32_t> words) {
    Args a;
    a.fh(file);
    for (auto w : words) a.u32(w);
    Body b = call(rw, SETATTR, a);
    EXPECT_EQ(b.bytes.size(), 12u);
    return b.u32();
  };
  // mode 0100644 keeps its permission bits only, committed at once.
  EXPECT_EQ(sattr({1, 0100644, 0, 0, 0, 0, 0}), kNfs3Ok);
  EXPECT_EQ(rw.commits, 1);
  // One commit, because hello.txt's buffer was clean.
  EXPECT_EQ(rw.stored["//g/a/l/hello.txt"].mode, 0644u);
  // mtime SET_TO_SERVER_TIME alone changes nothing.
  EXPECT_EQ(sattr({0, 0, 0, 0, 0, 1}), kNfs3Ok);
  EXPECT_EQ(rw.commits, 1);
  // Any size resizes: 5 cuts, 0 empties.
  EXPECT_EQ(sattr({0, 0, 0, 1, 0, 5}), kNfs3Ok);
  EXPECT_EQ(read(rw, file, 0, 100).data, "hello");
  EXPECT_EQ(sattr({0, 0, 0, 1, 0, 0}), kNfs3Ok);
  EXPECT_EQ(read(rw, file, 0, 100).data, "");
  Body attrs = call(rw, GETATTR, Args().fh(file));
  // Skips status, type, mode, nlink, uid and gid to the size, now 0 from the uncommitted buffer.
  attrs.fixed(24);
  EXPECT_EQ(attrs.u64(), 0u);
  // A mode on a dirty buffer waits for COMMIT.
  EXPECT_EQ(sattr({1, 0600}), kNfs3Ok);
  // The resize left the buffer dirty, so this mode is not committed yet.
  EXPECT_EQ(rw.commits, 1);
  EXPECT_EQ(call(rw, COMMIT, Args().fh(file)).u32(), kNfs3Ok);
  EXPECT_EQ(rw.stored["//g/a/l/hello.txt"].mode, 0600u);
  // COMMIT stores the mode and the resize together.
  EXPECT_EQ(rw.stored["//g/a/l/hello.txt"].data, "");
}

TEST_F(NfsProcedures, CreateModes) {
  const Handle dir = walk(rw, {"g", "a", "l"});
  // how 1 and 2 refuse an existing name and leave its data alone.
  auto create = [&](std::uint32_t how) {
    Body b = call(rw, CREATE, Args().fh(dir).name("hello.txt").u32(how));
    return b.u32();
  };
  EXPECT_EQ(create(1), kNfs3ErrExist);
  EXPECT_EQ(create(2), kNfs3ErrExist);
  EXPECT_EQ(rw.stored["//g/a/l/hello.txt"].data, "hello world");
  EXPECT_EQ(create(0), kNfs3Ok);  // UNCHECKED empties it
  const Handle file = walk(rw, {"g", "a", "l", "hello.txt"});
  EXPECT_EQ(read(rw, file, 0, 100).data, "");
  // A buffer on this connection counts as existing too.
  EXPECT_EQ(call(rw, CREATE, Args().fh(dir).name("fresh").u32(1)).u32(), kNfs3Ok);
  // A second create of "fresh" with how 1 fails even though nothing was committed.
  EXPECT_EQ(call(rw, CREATE, Args().fh(dir).name("fresh").u32(1)).u32(), kNfs3ErrExist);
  // CREATE under a file's handle is NOTDIR.
  EXPECT_EQ(call(rw, CREATE, Args().fh(file).name("x").u32(0)).u32(), kNfs3ErrNotdir);
}

// A name that no entry may have makes nothing, whatever procedure asks;
// the always-refused ones keep NFS3ERR_ROFS for every other name.
TEST_F(NfsProcedures, NamesNoEntryMayHave) {
  const Handle dir = walk(rw, {"g", "a", "l"});
  const Handle file = walk(rw, {"g", "a", "l", "hello.txt"});
  struct Case {
    std::uint32_t proc;
    Args args;
    std::uint32_t status;
    std::size_t size;
  };
  std::vector<Case> cases;
  for (const char* name : {"|", "|x", "x|y", "..", ""}) {
    cases.push_back({CREATE, Args().fh(dir).name(name).u32(0), kNfs3ErrInval, 12});
    cases.push_back({CREATE, Args().fh(dir).name(name).u32(1), kNfs3ErrInval, 12});
    cases.push_back({MKDIR, Args().fh(dir).name(name), kNfs3ErrInval, 12});
    cases.push_back({SYMLINK, Args().fh(dir).name(name), kNfs3ErrInval, 12});
    cases.push_back({MKNOD, Args().fh(dir).name(name), kNfs3ErrInval, 12});
    // LINK takes the file's handle, then the directory and the name, so its reply is 16 bytes.
    cases.push_back({LINK, Args().fh(file).fh(dir).name(name), kNfs3ErrInval, 16});
  }
  // A valid name still gets ROFS from the procedures that are always refused.
  cases.push_back({SYMLINK, Args().fh(dir).name("fine"), kNfs3ErrRofs, 12});
  cases.push_back({MKNOD, Args().fh(dir).name("fine"), kNfs3ErrRofs, 12});
  cases.push_back({LINK, Args().fh(file).fh(dir).name("fine"), kNfs3ErrRofs, 16});
  // Given a file handle, MKNOD answers ROFS even for "|".
  cases.push_back({MKNOD, Args().fh(file).name("|"), kNfs3ErrRofs, 12});
  for (const Case& c : cases) {
    Body b = call(rw, c.proc, c.args);
    EXPECT_EQ(b.u32(), c.status) << c.proc << " " << c.args.str().size();
    EXPECT_EQ(b.bytes.size(), c.size) << c.proc;
  }
  // Nothing was created: hello.txt is the only handle under //g/a/l, and stored holds just SetUp's
  // two files.
  EXPECT_EQ(rw.handles().children_of("//g/a/l").size(), 1u);  // hello.txt only
  EXPECT_EQ(rw.stored.size(), 2u);
}

TEST_F(NfsProcedures, DirectoriesRemovalAndCommit) {
  const Handle dir = walk(rw, {"g", "a", "l"});
  // MKDIR reports success with a directory handle (byte 4 set), even over an existing file's name.
  Body mk = call(rw, MKDIR, Args().fh(dir).name("hello.txt"));
  EXPECT_EQ(mk.u32(), kNfs3Ok);
  EXPECT_EQ(mk.u32(), 1u);
  EXPECT_EQ(handle_bytes(*handle_from_bytes(mk.opaque()))[4], '\1');
  // RMDIR of a name that does not exist also succeeds.
  EXPECT_EQ(call(rw, RMDIR, Args().fh(dir).name("never")).u32(), kNfs3Ok);

  Body created = call(rw, CREATE, Args().fh(dir).name("tmp").u32(0));
  ASSERT_EQ(created.u32(), kNfs3Ok);
  created.u32();
  const Handle tmp = *handle_from_bytes(created.opaque());
  EXPECT_EQ(call(rw, REMOVE, Args().fh(dir).name("tmp")).u32(), kNfs3Ok);
  // REMOVE withdraws the handle, so it is Stale afterwards.
  EXPECT_EQ(call(rw, GETATTR, Args().fh(tmp)).u32(), kNfs3ErrStale);

  const Handle file = walk(rw, {"g", "a", "l", "hello.txt"});
  EXPECT_EQ(call(rw, COMMIT, Args().fh(file)).u32(), kNfs3ErrStale);  // no buffer yet
  EXPECT_EQ(call(rw, WRITE, Args().fh(file).u64(0).u32(1).u32(0).name("J")).u32(), kNfs3Ok);
  Body c = call(rw, COMMIT, Args().fh(file).u64(0).u32(0));
  EXPECT_EQ(c.u32(), kNfs3Ok);
  EXPECT_EQ(c.u64(), 0u);
  EXPECT_EQ(c.fixed(8), std::string(8, '\0'));
  // "J" at offset 0 over "hello world" gives "Jello world".
  EXPECT_EQ(rw.stored["//g/a/l/hello.txt"].data, "Jello world");
  // A second COMMIT of the now clean buffer succeeds and is not counted.
  EXPECT_EQ(call(rw, COMMIT, Args().fh(file)).u32(), kNfs3Ok);
  EXPECT_EQ(rw.commits, 1);
}

}  // namespace
}  // namespace vusk::nfs

namespace vusk::nfs {
namespace {

TEST(NfsTreeError, StatusOfEachKind) {
  const std::vector<std::pair<TreeErrc, std::uint32_t>> rows = {
      {TreeErrc::NotFound, 2}, {TreeErrc::Forbidden, 13}, {TreeErrc::Invalid, 22},
      {TreeErrc::TooLarge, 27}, {TreeErrc::Stale, 70},   {TreeErrc::Exists, 17},
      {TreeErrc::NotDir, 20},  {TreeErrc::ReadOnly, 30}, {TreeErrc::Io, 5},
  };
  // Each TreeErrc kind maps to one fixed NFS status.
  for (const auto& [code, status] : rows) EXPECT_EQ(to_nfs_status(TreeError{code, {}}), status);
}

TEST(NfsPaths, ChildAndParent) {
  EXPECT_EQ(child_path("//", "a"), "//a");
  EXPECT_EQ(child_path("//a", "b"), "//a/b");
  // parent_coordinate drops a trailing slash and the last component; "//", and a path not starting
  // with "//", both give "//".
  for (const auto& [path, parent] : std::vector<std::pair<std::string, std::string>>{
           {"//g", "//"}, {"//g/a/", "//g"}, {"//", "//"}, {"//g/a/l", "//g/a"}, {"x", "//"}})
    EXPECT_EQ(parent_coordinate(path), parent) << path;
}

}  // namespace
}  // namespace vusk::nfs
