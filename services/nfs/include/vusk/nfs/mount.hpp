#pragma once
// MOUNT version 3 on the NFS port: one export, "/", standing for the root
// coordinate. Stateless; MNT registers nothing (the root handle is in every
// connection's table from its start).

#include <cstdint>
#include <string>
#include <string_view>

namespace vusk::nfs::mount {

inline constexpr std::uint32_t kMnt3Ok = 0;
inline constexpr std::uint32_t kMnt3ErrNoent = 2;

// The complete reply (no record mark): procedures 0..5 accepted, above 5
// PROC_UNAVAIL. MNT accepts "", "/" and the root text itself.
std::string dispatch(std::uint32_t xid, std::uint32_t proc, std::string_view args,
                     std::string_view root);

}  // namespace vusk::nfs::mount
