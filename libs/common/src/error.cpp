#include "vusk/common/error.hpp"

namespace vusk {

bool Error::mentions(std::string_view needle) const {
  for (const auto& m : chain_)
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

std::string Error::full() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace vusk
