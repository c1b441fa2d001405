/*
 * Builds Null packets. write_data gathers data up to kMaxNullData; finish frames that data with
 * the stored headers and clears both; new_frame frames one buffer with no headers. The head is a
 * mark line carrying the fixed sentinel, then any header lines, then a Data-Length line and a
 * blank line.
 */
#include "vusk/packet/null_writer.hpp"

#include "vusk/common/fail.hpp"

#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::packet {
namespace {

constexpr std::string_view kNullSentinel = "0.H3";

// The one writer of a Null's head and data.
std::string frame(const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view data) {
  std::string out;
  std::size_t size = kMark.size() + kNullSentinel.size() + 40 + data.size();
  // The +3 per header covers ": " and LF. The total is only a reserve hint, so an estimate that
  // comes up short costs a regrowth, not an error.
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 3;
  out.reserve(size);
  out.append(kMark).append(": ").append(kNullSentinel).push_back('\n');
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).push_back('\n');
  }
  fmt::format_to(std::back_inserter(out), "Data-Length: {}\n\n", data.size());
  out.append(data);
  return out;
}

}  // namespace

Result<std::string> NullWriter::write_data(std::string_view data) {
  // The sum is checked by subtraction so that it cannot overflow; data_ never exceeds the limit,
  // so the subtraction cannot wrap.
  if (data.size() > kMaxNullData - data_.size()) return fail("Data size exceeds 34 MiB limit");
  data_.append(data);
  // Returns no bytes, since nothing is framed until finish.
  return std::string();
}

Result<FrameEnd> NullWriter::finish() {
  static const auto log = vusk::log::get("vusk_packet::writer::null");
  FrameEnd end{frame(headers_, data_), std::string(kNullSentinel)};
  vusk::log::debug(*log, "Created null packet: {} bytes, {} headers", data_.size(), headers_.size());
  // Clearing both fields lets the same writer build the next Null from empty.
  headers_.clear();
  data_.clear();
  return end;
}

Result<std::string> NullWriter::new_frame(std::string_view data) {
  // The same checks and bytes as write_data followed by finish, without
  // first copying the data into a buffer of its own.
  if (data.size() > kMaxNullData) return fail("Data size exceeds 34 MiB limit");
  static const auto log = vusk::log::get("vusk_packet::writer::null");
  // An empty header list gives just the sentinel mark line, then Data-Length and the data.
  std::string bytes = frame({}, data);
  vusk::log::debug(*log, "Created null packet: {} bytes, {} headers", data.size(), 0);
  return bytes;
}

}  // namespace vusk::packet
