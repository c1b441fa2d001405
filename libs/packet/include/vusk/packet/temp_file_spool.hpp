#pragma once
// TempFileSpool: a DataSpool in an anonymous temporary file (owner-only,
// never visible by name once created, gone when the spool is destroyed).
// Memory use is a fixed write buffer plus one read block during a replay,
// whatever the amount of data.

#include <cstdint>
#include <memory>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/packet/data_spool.hpp"

namespace vusk::packet {

class TempFileSpool final : public DataSpool {
 public:
  // Bytes collected before they are written to the file.
  static constexpr std::size_t kWriteBuffer = 256 * 1024;
  // Bytes read from the file per replayed piece.
  static constexpr std::size_t kReadBlock = 1024 * 1024;

  // Opens the file in $TMPDIR, or /tmp when that is unset or empty.
  static Result<std::unique_ptr<TempFileSpool>> create();
  // Opens the file in `directory`.
  static Result<std::unique_ptr<TempFileSpool>> create_in(const std::string& directory);

  TempFileSpool(const TempFileSpool&) = delete;
  TempFileSpool& operator=(const TempFileSpool&) = delete;
  ~TempFileSpool() override;

  Result<void> append(std::string_view bytes) override;
  std::uint64_t size() const override { return size_; }
  Result<void> replay(const Sink& sink) override;

 private:
  explicit TempFileSpool(int fd) : fd_(fd) {}
  Result<void> flush();

  int fd_;
  std::uint64_t size_ = 0;     // bytes appended: in the file plus pending
  std::uint64_t written_ = 0;  // bytes in the file
  std::string pending_;        // at most kWriteBuffer bytes not yet in the file
};

}  // namespace vusk::packet
