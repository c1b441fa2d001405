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

// A room made ahead is exactly as large as asked and all zeros, also when
// the size asked for changes between calls.
TEST(PacketChecks, RoomsAreZeroedAndOfTheSizeAsked) {
  for (const std::size_t workers : {std::size_t{0}, std::size_t{2}}) {
    PacketChecks checks(workers);
    checks.add(packet::create_blob("x").value());  // starts the workers
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4096}, std::size_t{1 << 20},
                                   std::size_t{1 << 20}, std::size_t{1 << 20}, std::size_t{5000}}) {
      const std::string room = checks.room(size);
      ASSERT_EQ(room.size(), size) << workers;
      EXPECT_EQ(room.find_first_not_of('\0'), std::string::npos) << workers;
    }
    EXPECT_TRUE(checks.finish([](HeldBytes) {}));
  }
}

// A caller that says no more rooms will follow still gets whole, zeroed
// ones, also when it asks again after all (the workers made none ahead).
TEST(PacketChecks, RoomsPastTheLastOneAskedForAreStillMade) {
  PacketChecks checks(2);
  checks.add(packet::create_blob("x").value());  // starts the workers
  const std::size_t size = std::size_t{1} << 20;
  for (const std::size_t later : {std::size_t{1}, std::size_t{0}, std::size_t{0}}) {
    const std::string room = checks.room(size, later);
    ASSERT_EQ(room.size(), size) << later;
    EXPECT_EQ(room.find_first_not_of('\0'), std::string::npos) << later;
  }
  EXPECT_TRUE(checks.finish([](HeldBytes) {}));
}

// Rooms made ahead: more of them for small packets, never more than two
// of a large one, so what waits unused stays within a few packets.
TEST(PacketChecks, RoomsAheadStayWithinTheirBytes) {
  struct Case {
    std::size_t size;
    std::size_t ahead;
  };
  const Case cases[] = {{4096, 4},
                        {(std::size_t{1} << 20) + 4096, 4},
                        {std::size_t{2} << 20, 2},
                        {std::size_t{32} << 20, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(PacketChecks::rooms_ahead(c.size), c.ahead) << c.size;
    EXPECT_LE(PacketChecks::rooms_ahead(c.size) * c.size,
              std::max(PacketChecks::kRoomBytesAhead, PacketChecks::kRoomsAhead * c.size));
  }
}

}  // namespace
}  // namespace vusk::client
