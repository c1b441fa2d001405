#include "vusk/packet/layer_hashers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::packet {
namespace {

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
  return data;
}

// Each layer's hash, whether its data went side by side with the others or
// piece by piece, is plain BLAKE3 of its prefix and the data.
TEST(LayerHashers, EveryHasherGetsAllTheDataOnEitherSideOfTheThreshold) {
  const std::vector<std::string> prefixes = {std::string(17, 'b'), std::string(1100, 'p'),
                                             std::string(3000, 's')};
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{5000}, kParallelLayerHashMin - 1, kParallelLayerHashMin,
        3 * kParallelLayerHashMin + 777}) {
    const std::string data = pattern(size);
    std::vector<vsb3::DeferredPrefixHasher> hashers;
    for (const std::string& prefix : prefixes) hashers.emplace_back(prefix.size());
    vsb3::DeferredPrefixHasher* const layers[] = {&hashers[0], nullptr, &hashers[1], &hashers[2]};
    update_layer_hashers(layers, data);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      const Bytes32 expected =
          vsb3::Blake3Hasher::plain().update(prefixes[i]).update(data).finalize();
      EXPECT_EQ(hashers[i].finalize(prefixes[i]), expected) << "size " << size << " layer " << i;
    }
  }
}

}  // namespace
}  // namespace vusk::packet
