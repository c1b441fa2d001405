/*
 * Holds the helpers the streaming commands share for reading their argument and refusing a
 * request. fatal_blob_bytes frames the FATAL line as one complete trailer-form Blob. write_refusal
 * sends those bytes, or passes on the framing error without writing.
 */
#include "streaming_common.hpp"

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/trailer_writer.hpp"

namespace vusk::vuskd::commands::streaming {

Result<std::optional<std::string_view>> argument(std::string_view data) {
  if (!is_valid_utf8(data)) return fail("Expected utf-8 argument");
  if (data.empty()) return std::optional<std::string_view>();
  // With no LF, find returns npos and substr keeps all the data. For example, "//a\r\nx" gives
  // "//a", while "//a\r" with no LF keeps its CR, because the line then equals the data.
  std::string_view line = data.substr(0, data.find('\n'));
  if (line.size() < data.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::optional<std::string_view>(line);
}

Result<std::string> fatal_blob_bytes(std::string_view type, std::string_view detail) {
  const std::string line = fmt::format("{} {} {}", wire::reply::kFatal, type, detail);
  packet::TrailerWriter writer = packet::TrailerWriter::blob_with_max_size(kStreamBlobDataLimit);
  VUSK_ASSIGN_OR_RETURN(std::string bytes, writer.write_data(line));
  VUSK_ASSIGN_OR_RETURN(packet::FrameEnd end, writer.finish());
  // Appending the FrameEnd bytes after the data bytes makes the returned string one finished Blob
  // rather than an open one.
  bytes += end.bytes;
  return bytes;
}

asio::awaitable<Result<void>> write_refusal(stream_output::StreamOutput& output,
                                            Result<std::string> bytes) {
  if (!bytes) co_return Unexpected(std::move(bytes).error());
  const std::error_code ec = co_await output.write_all(*bytes);
  // A write error becomes a failure carrying the error code's message.
  if (ec) co_return fail(ec.message());
  co_return Result<void>();
}

}  // namespace vusk::vuskd::commands::streaming
