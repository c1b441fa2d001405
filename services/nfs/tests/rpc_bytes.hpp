#pragma once
// Builders of RPC call bytes for the tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs::testing {

inline std::string be32(std::uint32_t v) {
  XdrWriter w;
  w.put_u32(v);
  return w.take();
}

// A call header with an AUTH_NONE credential and verifier, then `args`.
inline std::string call_bytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers,
                              std::uint32_t proc, std::string_view args = {},
                              std::uint32_t cred_flavour = 0, std::string_view cred = {}) {
  XdrWriter w;
  for (std::uint32_t v : {xid, 0u, 2u, prog, vers, proc, cred_flavour}) w.put_u32(v);
  w.put_opaque(cred);
  w.put_u32(0);
  w.put_opaque({});
  w.put_raw(args);
  return w.take();
}

inline std::string auth_sys_body(std::uint32_t uid, std::uint32_t gid, std::uint32_t ngids,
                                 std::uint32_t gids_present) {
  XdrWriter w;
  w.put_u32(12345);
  w.put_string("host");
  w.put_u32(uid);
  w.put_u32(gid);
  w.put_u32(ngids);
  for (std::uint32_t i = 0; i < gids_present; ++i) w.put_u32(i);
  return w.take();
}

// `body` as one last fragment.
inline std::string framed(std::string_view body) {
  return be32(0x80000000u | static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace vusk::nfs::testing
