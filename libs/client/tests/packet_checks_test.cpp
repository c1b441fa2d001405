// Packets validated on worker threads come out as if each had been
// validated on arrival: in order, and none from the first failure on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vusk/client/packet_checks.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

TEST(PacketChecks, HandsOverInOrderUpToTheFirstFailure) {
  std::vector<std::string> good;
  for (int i = 0; i < 40; ++i) {
    // Sizes that finish out of order on the workers.
    good.push_back(packet::create_blob(std::string(i % 3 == 0 ? 1 << 20 : 10 + i, 'a' + i % 26)).value());
  }
  auto damage = [](std::string bytes) {
    bytes.back() ^= 1;
    return bytes;
  };
  struct Case {
    const char* name;
    std::size_t bad_at;  // past the end: none
  };
  const Case cases[] = {{"all pass", good.size()}, {"first fails", 0}, {"twentieth fails", 20}};
  for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      PacketChecks checks(workers);
      std::vector<std::string> handed;
      const PacketChecks::Take take = [&](HeldBytes p) { handed.emplace_back(p.bytes); };
      for (std::size_t i = 0; i < good.size(); ++i) {
        checks.add(i == c.bad_at ? damage(good[i]) : good[i]);
        checks.hand_over_ready(take);
        ASSERT_LE(handed.size(), std::min(i + 1, c.bad_at));
      }
      auto done = checks.finish(take);
      const std::size_t passed = std::min(c.bad_at, good.size());
      EXPECT_EQ(handed, std::vector<std::string>(good.begin(), good.begin() + static_cast<long>(passed)));
      if (c.bad_at < good.size()) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(),
                  packet::take_packet_from_stream(damage(good[c.bad_at])).error().message());
      } else {
        EXPECT_TRUE(done) << done.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace vusk::client
