#include "commands/segment_hash_worker.hpp"

#include <future>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::commands {
namespace {

constexpr std::size_t kBatch = packet::TrailerHashAhead::kBatch;

// A Seal of a few hashing batches, in trailer form.
std::string big_seal() {
  const std::string key =
      vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("hash worker test key")));
  auto writer = packet::TrailerWriter::seal(key, "g", "a", "l", "1700000037:000000001").value();
  std::string out;
  std::string data(4 * kBatch + 777, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  out += writer.write_data(data).value();
  out += writer.finish_packet(false).value().bytes;
  return out;
}

std::string outcome(const Result<packet::Packet>& converted) {
  return converted ? std::string(converted->pkt_hash()) : "error " + converted.error().message();
}

TEST(SegmentHashWorker, SettleTakesBackABatchNoThreadStartedAndTheHashesStayRight) {
  const std::string seal = big_seal();
  const std::string expected = outcome(packet::trailer_to_packet(seal));
  // Learned from the same Seal first, so the guess holds.
  asio::thread_pool pool(2);
  SegmentHashWorker worker(pool.get_executor());
  worker.offer(seal);
  ASSERT_EQ(outcome(packet::trailer_to_packet(seal, {}, worker.settle())), expected);
  worker.settle().next_segment();

  // Both pool threads held: a batch is posted and waits.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(pool, [released] { released.wait(); });
  const std::string_view bytes(seal);
  worker.offer(bytes.substr(0, 2 * kBatch));
  // Taken back at once, though no thread is free to finish it (waiting
  // here would never end).
  worker.settle();
  // The next batch covers the same bytes and more; both posts then run,
  // and only the second may hash it.
  worker.offer(bytes.substr(0, 3 * kBatch));
  release.set_value();
  pool.join();  // every post has run
  packet::TrailerHashAhead& ahead = worker.settle();
  EXPECT_GT(ahead.hashed(), 2 * kBatch);
  EXPECT_EQ(outcome(packet::trailer_to_packet(seal, {}, ahead)), expected);
  EXPECT_TRUE(ahead.taken());
}

}  // namespace
}  // namespace vusk::vuskd::commands
