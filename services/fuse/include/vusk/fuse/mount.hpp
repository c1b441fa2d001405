#pragma once
// Mounting and unmounting. The direct mount(2) of /dev/fuse needs root;
// otherwise the system's FUSE mount program mounts for us and passes the
// opened device back over a socket pair (SCM_RIGHTS). All of it blocks the
// calling thread and runs before (mount) or after (unmount) the loop.

#include <string>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::fuse {

// The data string of the direct mount:
// "fd=N,rootmode=40000,user_id=U,group_id=G" and ",<extra>" when given.
std::string direct_mount_data(int fd, unsigned uid, unsigned gid, const std::string& extra);

// The mount program's options: "subtype=<name>" and ",<extra>" when given.
std::string fusermount_options(const std::string& fsname, const std::string& extra);

// The FUSE device mounted on `mount_point` as filesystem `fsname` with the
// extra options (empty or "ro"). The direct mount is tried first and its
// failure only logged; errors are the fallback's: "failed to spawn {}: {}",
// "unexpected EOF from fusermount3", "no SCM_RIGHTS from fusermount3",
// "invalid fd from fusermount3", or an OS error.
Result<UniqueFd> mount(const std::string& mount_point, const std::string& fsname,
                       const std::string& extra);

// The fallback: the mount program with "-o", the options, "--", the mount
// point, and _FUSE_COMMFD naming its end of a socket pair. The program is
// waited for once it has answered, so no zombie stays behind.
Result<UniqueFd> mount_fusermount(const std::string& mount_point, const std::string& fsname,
                                  const std::string& extra);

// "fusermount3", else "fusermount", whichever first starts with "-V";
// "fusermount3" when neither does.
std::string detect_fusermount();

// Lazy umount2, else the mount program with "-u", "-q", "-z", "--" and the
// mount point. Reports nothing.
void unmount(const std::string& mount_point);

}  // namespace vusk::fuse
