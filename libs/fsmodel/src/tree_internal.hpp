#pragma once
// Pieces the reading and the commit halves of Tree share.

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/fsmodel/tree_error.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/acl/identity.hpp"

namespace vusk::fsmodel::detail {

// Every local repository call is made as the repository itself.
inline const vuskd::acl::Identity& internal() {
  static const vuskd::acl::Identity identity{vuskd::acl::Internal{}};
  return identity;
}

inline TreeResult<packet::URC> parse_urc(std::string_view text) {
  auto urc = packet::URC::parse(std::string(text));
  if (!urc) return Unexpected(TreeError::invalid(urc.error().message()));
  return std::move(*urc);
}

// A failure of the repository or the home, as the model reports it.
inline Unexpected<TreeError> other(Error error) {
  return Unexpected(TreeError::other(std::move(error)));
}

}  // namespace vusk::fsmodel::detail
