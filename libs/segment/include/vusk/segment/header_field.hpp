#pragma once
// HeaderField: an owned header (name, value), for header lists that this
// library builds and callers keep (manifest headers, stream headers). The
// packet builders take views; header_pairs gives them.

#include <span>
#include <string>
#include <vector>

#include "vusk/packet/headers.hpp"

namespace vusk::segment {

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// Views of `fields`, in order, valid while `fields` lives unchanged.
std::vector<packet::HeaderPair> header_pairs(std::span<const HeaderField> fields);

}  // namespace vusk::segment
