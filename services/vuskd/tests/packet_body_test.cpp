// A reply's parts put together, and the large buffers kept between reads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/packet_body.hpp"

namespace vusk::vuskd::repository {
namespace {

constexpr std::size_t kMiB = 1u << 20;

TEST(HeldBuffers, ReusesWhatWasGivenBackWithinItsBound) {
  const auto buffers = HeldBuffers::create(3 * kMiB);
  char* first = nullptr;
  {
    HeldMemory a = buffers->take(2 * kMiB);
    first = a.get();
    EXPECT_EQ(buffers->idle_bytes(), 0u);
  }
  EXPECT_EQ(buffers->idle_bytes(), 2 * kMiB);
  // The same memory again; a second one at the same time is new, and
  // giving both back keeps only what fits the bound: the first given back.
  HeldMemory a = buffers->take(2 * kMiB - 5);
  EXPECT_EQ(a.get(), first);
  HeldMemory b = buffers->take(2 * kMiB);
  char* const kept = b.get();
  EXPECT_NE(kept, first);
  b.reset();
  a.reset();
  EXPECT_EQ(buffers->idle_bytes(), 2 * kMiB);

  struct Case {
    const char* name;
    std::size_t size;
  };
  // Neither kept nor taken from what is kept: small, or larger than the
  // bound.
  for (const Case c : {Case{"small", kMiB - 1}, Case{"over the bound", 4 * kMiB}}) {
    SCOPED_TRACE(c.name);
    { HeldMemory m = buffers->take(c.size); EXPECT_NE(m.get(), kept); }
    EXPECT_LE(buffers->idle_bytes(), 3 * kMiB);
  }
  HeldMemory again = buffers->take(2 * kMiB);
  EXPECT_EQ(again.get(), kept);
}

TEST(PacketBodyBytes, HeadHeldAndFileInOrder) {
  testsupport::TempDir dir("vusk-packet-body");
  dir.write_file("tail", "from the file");
  PacketBody body;
  body.head = "head ";
  body.held = PacketBody::uninitialised(5);
  body.held_size = 5;
  std::memcpy(body.held.get(), "held ", 5);
  EXPECT_EQ(packet_body_bytes(std::move(body)).value(), "head held ");

  const std::string path = dir.path() + "/tail";
  PacketBody with_file;
  with_file.head = "head ";
  with_file.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  with_file.file_size = 13;
  with_file.file_path = path;
  EXPECT_EQ(packet_body_bytes(std::move(with_file)).value(), "head from the file");

  // A file shorter than its recorded size gives an error, not short bytes.
  PacketBody shrunk;
  shrunk.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  shrunk.file_size = 20;
  shrunk.file_path = path;
  const auto got = packet_body_bytes(std::move(shrunk));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + path + ": file shrank");
}

// The head is cut where the whole packet's first LF pair is, reading no
// more than the cut needs: a file behind a head that holds the pair is
// never read (its recorded size here is past its end), one behind a head
// without it is read and its failure reported.
TEST(PacketBodyHead, CutAtTheFirstLfPairOfTheWholePacket) {
  testsupport::TempDir dir("vusk-packet-head");
  const std::string path = dir.path() + "/tail";
  dir.write_file("tail", "x\n\nrest");
  auto body = [&](std::string head, std::string held, bool file, std::uint64_t file_size = 7) {
    PacketBody b;
    b.head = std::move(head);
    if (!held.empty()) {
      b.held = PacketBody::uninitialised(held.size());
      b.held_size = held.size();
      std::memcpy(b.held.get(), held.data(), held.size());
    }
    if (file) {
      b.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      b.file_size = file_size;
      b.file_path = path;
    }
    return b;
  };
  struct Case {
    const char* name;
    PacketBody body;
    std::string want;
  };
  Case cases[] = {
      {"pair in the head", body("a\nb\n\nc\n\n", "", true, 99), "a\nb\n"},
      {"pair across head and held", body("a\n", "\ndata\n\n", false), "a\n"},
      {"pair in the held part", body("a\n", "b\n\ndata", false), "a\nb\n"},
      {"pair in the file", body("a\n", "", true), "a\nx\n"},
      {"no pair: the whole packet", body("a\n", "b", false), "a\nb"},
  };
  for (Case& c : cases) {
    auto got = packet_body_head(std::move(c.body));
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const auto shrunk = packet_body_head(body("a\n", "", true, 99));
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().message(), "read " + path + ": file shrank");
}

TEST(TakeSmallFile, MovesOnlyAWholeSmallFileIntoTheHead) {
  testsupport::TempDir dir("vusk-packet-body");
  dir.write_file("tail", "from the file");
  const std::string path = dir.path() + "/tail";
  struct Case {
    const char* name;
    std::uint64_t file_size;
    std::size_t limit;
    bool taken;
  };
  for (const Case c : {Case{"small", 13, 64, true}, Case{"at the limit", 13, 13, true},
                       Case{"over the limit", 13, 12, false},
                       Case{"file shorter than recorded", 20, 64, false}}) {
    SCOPED_TRACE(c.name);
    PacketBody body;
    body.head = "head ";
    body.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    body.file_size = c.file_size;
    body.file_path = path;
    take_small_file(body, c.limit);
    EXPECT_EQ(static_cast<bool>(body.file), !c.taken);
    EXPECT_EQ(body.head, c.taken ? "head from the file" : "head ");
    EXPECT_EQ(body.file_size, c.taken ? 0u : c.file_size);
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository
