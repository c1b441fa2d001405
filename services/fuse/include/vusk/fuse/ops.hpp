#pragma once
// The kernel request handlers and their dispatch by opcode. Each handler
// writes exactly one reply (FORGET and BATCH_FORGET none) and hands back
// the outcome of that write; a failure is a reply with the negated errno.
// A body shorter than the record its handler reads gets EINVAL (a
// malformed FORGET or BATCH_FORGET is ignored); nothing reads past it.

#include <cstdint>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/fuse/fs_tree.hpp"
#include "vusk/fuse/wire.hpp"

namespace vusk::fuse {

enum class Disposition {
  Replied,  // one reply was written; `write` is its outcome
  Silent,   // FORGET, BATCH_FORGET: no reply
  Destroy,  // the kernel ends the session: no reply, the loop ends
};

struct Handled {
  Disposition what = Disposition::Replied;
  Result<void> write;
};

// Handles one request on `fd`, waiting for the model as needed.
Handled dispatch(const Request& request, int fd, FsTree& tree);

// The attribute record of `path`: a directory's from the clock, a file
// with a write buffer from the buffer, any other file from the model.
TreeResult<abi::Attr> get_attrs(FsTree& tree, const std::string& path, std::uint64_t ino,
                                bool is_dir);

// BATCH_FORGET: forgets each whole record present, at most `count`.
void batch_forget(std::string_view body, InodeTable& inodes);

}  // namespace vusk::fuse
