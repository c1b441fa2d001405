#pragma once
// The argv/envp form of a list of texts, for exec: pointers into `texts`,
// ended by a null pointer. Valid while `texts` is unchanged.

#include <string>
#include <vector>

namespace vusk::testsupport {

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace vusk::testsupport
