#pragma once
// The NFS version 3 program: dispatch of the 22 procedures over a
// connection's VuskTree. A procedure never fails the RPC: every problem is an
// nfsstat3 at the start of an accepted reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/nfs/rpc.hpp"
#include "vusk/nfs/tree.hpp"

namespace vusk::nfs {

enum NfsStat : std::uint32_t {
  kNfs3Ok = 0,
  kNfs3ErrNoent = 2,
  kNfs3ErrIo = 5,
  kNfs3ErrAcces = 13,
  kNfs3ErrExist = 17,
  kNfs3ErrNotdir = 20,
  kNfs3ErrIsdir = 21,
  kNfs3ErrInval = 22,
  kNfs3ErrFbig = 27,
  kNfs3ErrRofs = 30,
  kNfs3ErrStale = 70,
  kNfs3ErrBadhandle = 10001,
  kNfs3ErrBadCookie = 10003,
};

// Sizes FSINFO reports (writes too, also on a read-only server so that
// clients mount it at all; writes there get NFS3ERR_ROFS).
inline constexpr std::uint32_t kRtmax = kMaxOpaque;
inline constexpr std::uint32_t kRtpref = 131072;
inline constexpr std::uint32_t kRtmult = 4096;
inline constexpr std::uint32_t kDtpref = 8192;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 40;

// The result body of NFS procedure `proc` (status first), or nothing when
// the procedure number is above 21.
std::optional<std::string> run_procedure(std::uint32_t proc, std::string_view args, VuskTree& tree);

// The complete reply (no record mark): accepted with the body, or
// PROC_UNAVAIL.
std::string dispatch(std::uint32_t xid, std::uint32_t proc, std::string_view args, VuskTree& tree);

// NFS v3 to `dispatch`, MOUNT v3 to mount::dispatch, other versions
// PROG_MISMATCH (3, 3), other programs PROG_UNAVAIL.
std::string dispatch_rpc(const RpcCall& call, VuskTree& tree);

// The first 8 bytes of BLAKE3 of the directory's path.
std::string cookie_verifier(std::string_view dir_path);

}  // namespace vusk::nfs
