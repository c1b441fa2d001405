#pragma once
// What the four streaming commands share: their argument, their refusal
// (one trailer-form Blob holding FATAL <type> <detail>) and the way a
// refusal is written.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"
#include "commands/stream_output.hpp"

namespace vusk::vuskd::commands::streaming {

// The data of a WATCH or AUDIT subscription, a refusal Blob: 32 MiB.
inline constexpr std::uint64_t kStreamBlobDataLimit = packet::kMaxData;

// The first line of the request data (a CR right before its LF dropped);
// nothing for empty data. "Expected utf-8 argument" when the data is not
// UTF-8.
Result<std::optional<std::string_view>> argument(std::string_view data);

// The bytes of one trailer-form Blob whose data is FATAL <type> <detail>.
Result<std::string> fatal_blob_bytes(std::string_view type, std::string_view detail);

// Writes the refusal `bytes` (or fails with their error) and flushes.
asio::awaitable<Result<void>> write_refusal(stream_output::StreamOutput& output,
                                            Result<std::string> bytes);

}  // namespace vusk::vuskd::commands::streaming
