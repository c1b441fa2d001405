#pragma once
// SpillingSpool: a DataSpool in memory while it is small, in an anonymous
// temporary file (TempFileSpool) once it passes a limit. A few bytes never
// need a writable temporary directory; a large input never fills memory.

#include <cstdint>
#include <memory>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/packet/data_spool.hpp"

namespace vusk::packet {

class SpillingSpool final : public DataSpool {
 public:
  // Bytes kept in memory before the spool moves to a file.
  static constexpr std::uint64_t kDefaultMemoryLimit = 4 * 1024 * 1024;

  // The file, when needed, goes in `directory`; empty means $TMPDIR, or
  // /tmp when that is unset or empty.
  explicit SpillingSpool(std::uint64_t memory_limit = kDefaultMemoryLimit,
                         std::string directory = {});

  // Fails with the file's failure when the bytes pass the memory limit and
  // the file cannot be made or written; the spool then holds what it held.
  Result<void> append(std::string_view bytes) override;
  std::uint64_t size() const override { return spool_->size(); }
  Result<void> replay(const Sink& sink) override { return spool_->replay(sink); }
  void reserve(std::uint64_t total) override;

  // Whether the bytes are in a file by now.
  bool spilled() const { return spilled_; }

 private:
  std::uint64_t memory_limit_;
  std::string directory_;
  std::unique_ptr<DataSpool> spool_;
  bool spilled_ = false;
};

}  // namespace vusk::packet
