/*
 * Fixed-layout records that requests and replies carry over the FUSE device at protocol 7.31, with
 * the opcode numbers and SETATTR bits the handlers act on. Each request opens with InHeader, whose
 * opcode selects the record that follows; each reply opens with OutHeader carrying the same unique
 * and either 0 or a negated errno. The records are copied to and from raw bytes, so each must stay
 * trivially copyable, standard layout and exactly the size its static_assert names: adding,
 * reordering or widening a field stops the build instead of corrupting the wire.
 */
#pragma once
// The records of the FUSE kernel protocol (7.31) as this client reads and
// writes them on /dev/fuse. Written from the protocol's field tables: every
// integer in host byte order, no implicit padding, each size checked below.

#include <cstdint>
#include <type_traits>

namespace vusk::fuse::abi {

inline constexpr std::uint32_t kMajor = 7;
inline constexpr std::uint32_t kMinor = 31;
// The only capability accepted at INIT: writes larger than one page.
inline constexpr std::uint32_t kBigWrites = 0x20;
// 1 << 20 is 1048576 bytes, so the receive buffer is 1052672 bytes: a full WRITE payload plus its
// 40-byte InHeader and 40-byte WriteIn still leaves room.
inline constexpr std::uint32_t kMaxWrite = 1 << 20;
// One WRITE of kMaxWrite bytes with its headers fits.
inline constexpr std::uint32_t kReceiveBufferSize = kMaxWrite + 4096;

// The values are the kernel's own opcode numbers; a number missing between them is an opcode this
// enum does not name.
enum class Opcode : std::uint32_t {
  Lookup = 1,
  Forget = 2,
  Getattr = 3,
  Setattr = 4,
  Symlink = 6,
  Mknod = 8,
  Mkdir = 9,
  Unlink = 10,
  Rmdir = 11,
  Link = 13,
  Open = 14,
  Read = 15,
  Write = 16,
  Statfs = 17,
  Release = 18,
  Flush = 25,
  Init = 26,
  Opendir = 27,
  Readdir = 28,
  Releasedir = 29,
  Access = 34,
  Create = 35,
  Destroy = 38,
  BatchForget = 42,
};

// len counts the whole request, header included; nodeid is the inode number the request concerns
// (kRootInode for the root), and unique is what the reply must echo.
struct InHeader {
  std::uint32_t len;
  std::uint32_t opcode;
  std::uint64_t unique;
  std::uint64_t nodeid;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t pid;
  std::uint32_t padding;
};

// len counts the header plus the reply body; error is 0 on success or a negated errno, as the ops
// handlers write it.
struct OutHeader {
  std::uint32_t len;
  std::int32_t error;
  std::uint64_t unique;
};

struct InitIn {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t max_readahead;
  std::uint32_t flags;
};

struct InitOut {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t max_readahead;
  std::uint32_t flags;
  std::uint16_t max_background;
  std::uint16_t congestion_threshold;
  std::uint32_t max_write;
  std::uint32_t time_gran;
  std::uint16_t max_pages;
  std::uint16_t map_alignment;
  std::uint32_t reserved[8];
};

// Three 8-byte seconds fields and ten 4-byte fields give 48 + 40 = 88 bytes; the explicit padding
// field keeps that total with no compiler-inserted gap.
struct Attr {
  std::uint64_t ino;
  std::uint64_t size;
  std::uint64_t blocks;
  std::uint64_t atime;
  std::uint64_t mtime;
  std::uint64_t ctime;
  std::uint32_t atimensec;
  std::uint32_t mtimensec;
  std::uint32_t ctimensec;
  std::uint32_t mode;
  std::uint32_t nlink;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t rdev;
  std::uint32_t blksize;
  std::uint32_t padding;
};

// 40 bytes of identifiers and validity times followed by the 88-byte Attr make the asserted 128.
struct EntryOut {
  std::uint64_t nodeid;
  std::uint64_t generation;
  std::uint64_t entry_valid;
  std::uint64_t attr_valid;
  std::uint32_t entry_valid_nsec;
  std::uint32_t attr_valid_nsec;
  Attr attr;
};

// dummy brings the prefix to 16 bytes so Attr starts 8-aligned: 16 + 88 = 104.
struct AttrOut {
  std::uint64_t attr_valid;
  std::uint32_t attr_valid_nsec;
  std::uint32_t dummy;
  Attr attr;
};

struct OpenIn {
  std::uint32_t flags;
  std::uint32_t unused;
};

struct OpenOut {
  std::uint64_t fh;
  std::uint32_t open_flags;
  std::uint32_t padding;
};

struct ReadIn {
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t read_flags;
  std::uint64_t lock_owner;
  std::uint32_t flags;
  std::uint32_t padding;
};

struct WriteIn {
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t write_flags;
  std::uint64_t lock_owner;
  std::uint32_t flags;
  std::uint32_t padding;
};

struct WriteOut {
  std::uint32_t size;
  std::uint32_t padding;
};

// Only the fields whose bit is set in valid carry a change; the rest hold whatever the kernel left
// there.
struct SetattrIn {
  std::uint32_t valid;
  std::uint32_t padding;
  std::uint64_t fh;
  std::uint64_t size;
  std::uint64_t lock_owner;
  std::uint64_t atime;
  std::uint64_t mtime;
  std::uint64_t ctime;
  std::uint32_t atimensec;
  std::uint32_t mtimensec;
  std::uint32_t ctimensec;
  std::uint32_t mode;
  std::uint32_t unused4;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t unused5;
};

// SETATTR valid bits this client acts on.
inline constexpr std::uint32_t kSetMode = 0x1;
inline constexpr std::uint32_t kSetUid = 0x2;
inline constexpr std::uint32_t kSetGid = 0x4;
inline constexpr std::uint32_t kSetSize = 0x8;
inline constexpr std::uint32_t kSetMtime = 0x20;
inline constexpr std::uint32_t kSetMtimeNow = 0x100;
// 0x1 | 0x2 | 0x4 | 0x20 | 0x100 = 0x127; kSetSize is left out because a size change goes through
// FsTree::resize, not AttrChange.
inline constexpr std::uint32_t kSetAttrBits =
    kSetMode | kSetUid | kSetGid | kSetMtime | kSetMtimeNow;  // 0x127

struct CreateIn {
  std::uint32_t flags;
  std::uint32_t mode;
  std::uint32_t umask;
  std::uint32_t padding;
};

struct MkdirIn {
  std::uint32_t mode;
  std::uint32_t umask;
};

struct MknodIn {
  std::uint32_t mode;
  std::uint32_t rdev;
  std::uint32_t umask;
  std::uint32_t padding;
};

struct LinkIn {
  std::uint64_t oldnodeid;
};

struct AccessIn {
  std::uint32_t mask;
  std::uint32_t padding;
};

struct ForgetIn {
  std::uint64_t nlookup;
};

// The body continues with up to count ForgetOne records of 16 bytes each; batch_forget acts only
// on those wholly present.
struct BatchForgetIn {
  std::uint32_t count;
  std::uint32_t dummy;
};

struct ForgetOne {
  std::uint64_t nodeid;
  std::uint64_t nlookup;
};

struct Kstatfs {
  std::uint64_t blocks;
  std::uint64_t bfree;
  std::uint64_t bavail;
  std::uint64_t files;
  std::uint64_t ffree;
  std::uint32_t bsize;
  std::uint32_t namelen;
  std::uint32_t frsize;
  std::uint32_t padding;
  std::uint32_t spare[6];
};

// A directory record's fixed part; the name and its zero fill follow.
struct Dirent {
  // For a name "ab" the record is 24 + 2 = 26 bytes, zero-filled to 32 so the next record starts
  // 8-aligned; off is the position the kernel hands back to resume a listing after this entry.
  std::uint64_t ino;
  std::uint64_t off;
  std::uint32_t namelen;
  std::uint32_t type;
};

// These are the dirent type codes DT_DIR and DT_REG.
inline constexpr std::uint32_t kTypeDir = 4;
inline constexpr std::uint32_t kTypeFile = 8;

// Together these traits make copying the struct to or from a byte buffer with memcpy well defined.
template <class T>
inline constexpr bool kIsRecord = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

// The sizes are those of the protocol's field tables; a mismatch here fails compilation.
static_assert(sizeof(InHeader) == 40 && kIsRecord<InHeader>);
static_assert(sizeof(OutHeader) == 16 && kIsRecord<OutHeader>);
static_assert(sizeof(InitIn) == 16 && kIsRecord<InitIn>);
static_assert(sizeof(InitOut) == 64 && kIsRecord<InitOut>);
static_assert(sizeof(Attr) == 88 && kIsRecord<Attr>);
static_assert(sizeof(EntryOut) == 128 && kIsRecord<EntryOut>);
static_assert(sizeof(AttrOut) == 104 && kIsRecord<AttrOut>);
static_assert(sizeof(OpenIn) == 8 && kIsRecord<OpenIn>);
static_assert(sizeof(MknodIn) == 16 && kIsRecord<MknodIn>);
static_assert(sizeof(LinkIn) == 8 && kIsRecord<LinkIn>);
static_assert(sizeof(OpenOut) == 16 && kIsRecord<OpenOut>);
static_assert(sizeof(ReadIn) == 40 && kIsRecord<ReadIn>);
static_assert(sizeof(WriteIn) == 40 && kIsRecord<WriteIn>);
static_assert(sizeof(WriteOut) == 8 && kIsRecord<WriteOut>);
static_assert(sizeof(SetattrIn) == 88 && kIsRecord<SetattrIn>);
static_assert(sizeof(CreateIn) == 16 && kIsRecord<CreateIn>);
static_assert(sizeof(MkdirIn) == 8 && kIsRecord<MkdirIn>);
static_assert(sizeof(AccessIn) == 8 && kIsRecord<AccessIn>);
static_assert(sizeof(ForgetIn) == 8 && kIsRecord<ForgetIn>);
static_assert(sizeof(BatchForgetIn) == 8 && kIsRecord<BatchForgetIn>);
static_assert(sizeof(ForgetOne) == 16 && kIsRecord<ForgetOne>);
static_assert(sizeof(Kstatfs) == 80 && kIsRecord<Kstatfs>);
static_assert(sizeof(Dirent) == 24 && kIsRecord<Dirent>);

}  // namespace vusk::fuse::abi
