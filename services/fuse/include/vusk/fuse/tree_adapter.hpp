#pragma once
// The filesystem model as the kernel handlers see it: an FsTree over a
// fsmodel::Tree and the mount's inode table. The model's errors become
// errno values here and nowhere else.

#include <memory>
#include <string>

#include "vusk/fsmodel/tree.hpp"
#include "vusk/fsmodel/tree_error.hpp"
#include "vusk/fuse/attr.hpp"
#include "vusk/fuse/fs_tree.hpp"
#include "vusk/fuse/inode_table.hpp"

namespace vusk::fuse {

// Stale → ESTALE, ReadOnly → EROFS, TooLarge → EFBIG, Invalid → EINVAL,
// NotDir → ENOTDIR, NotFound → ENOENT; Other by its error's code: not
// found → ENOENT, forbidden → EACCES, anything else → EIO.
int to_errno(const fsmodel::TreeError& error);

// The TAI text of a Unix time: seconds + 37 (0 before the epoch), at least
// ten digits, ":", the nanoseconds in at least nine digits.
std::string tai_from_unix(UnixTime time);

// The tree answers inode numbers through `inodes`, the mount's table.
std::unique_ptr<FsTree> make_model_tree(std::shared_ptr<fsmodel::Tree> tree, InodeTable inodes);

}  // namespace vusk::fuse
