#pragma once
// DataSpool: where a streaming writer keeps the data it has already sent,
// because the hashes at the end need it again (up to three passes for a
// Seal). The writer itself keeps no copy.
//
// MemorySpool keeps the bytes in memory; right for data that may live in
// memory anyway (stream segments up to 32 MiB). TempFileSpool
// (temp_file_spool.hpp) keeps them in an anonymous temporary file, so that
// memory stays bounded whatever the size.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::packet {

class DataSpool {
 public:
  // Receives the spooled bytes, in order, one piece per call.
  using Sink = std::function<void(std::string_view)>;

  virtual ~DataSpool() = default;

  // Appends bytes at the end. On failure the spool holds what it held before.
  virtual Result<void> append(std::string_view bytes) = 0;
  // The number of bytes held.
  virtual std::uint64_t size() const = 0;
  // Hands every byte held, in order, to `sink` in pieces; the pieces are
  // valid only during the call that receives them. May run any number of
  // times; fails only on an I/O error.
  virtual Result<void> replay(const Sink& sink) = 0;
  // A hint that about `total` bytes will be appended in all. No effect on
  // results.
  virtual void reserve(std::uint64_t /*total*/) {}
};

// Keeps the bytes in blocks that double from 4 KiB up to 1 MiB: a few
// bytes cost little, and growing never copies what is already held.
class MemorySpool final : public DataSpool {
 public:
  static constexpr std::size_t kFirstBlock = 4 * 1024;
  static constexpr std::size_t kLargestBlock = 1024 * 1024;

  Result<void> append(std::string_view bytes) override;
  std::uint64_t size() const override { return size_; }
  // One piece per block.
  Result<void> replay(const Sink& sink) override;
  // Starts with large blocks when much is coming.
  void reserve(std::uint64_t total) override;

 private:
  std::vector<std::string> blocks_;  // all full but the last
  std::size_t next_block_ = kFirstBlock;
  std::uint64_t size_ = 0;
};

// The default spool of a writer.
inline std::unique_ptr<DataSpool> make_memory_spool() { return std::make_unique<MemorySpool>(); }

}  // namespace vusk::packet
