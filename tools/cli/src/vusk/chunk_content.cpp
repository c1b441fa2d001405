#include "vusk/cli/chunk_content.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include "vusk/segment/chunk_loader.hpp"

namespace vusk::cli {
namespace {

// Pieces handed to one write_each: what one writev takes.
constexpr std::size_t kBatch = 1024;
// The content is not copied, so its size alone is no reason to refuse it.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

CliResult<void> write_content(const segment::ChunkManifest& manifest, const ChunkTable& table,
                              ByteWriter& out) {
  const segment::SharedChunkFetch fetch = table.shared_fetcher();
  // First every check, writing nothing. A second walk then hands out the
  // same views: keeping them from the first would cost memory for each
  // place a chunk is named, which nested manifests multiply.
  const segment::ChunkLoader checked{manifest, true};
  VUSK_TRY(lift(checked.visit_all(fetch, [](std::string_view) -> Result<void> { return {}; },
                                  kNoLimit)));
  std::vector<std::string_view> batch;
  batch.reserve(kBatch);
  bool out_failed = false;
  const auto send = [&]() -> Result<void> {
    auto sent = out.write_each(batch);
    batch.clear();
    if (!sent) out_failed = true;
    return sent;
  };
  const segment::ChunkLoader walk{manifest, false};
  auto written = walk.visit_all(fetch, [&](std::string_view bytes) -> Result<void> {
    if (bytes.empty()) return {};
    batch.push_back(bytes);
    return batch.size() == kBatch ? send() : Result<void>();
  }, kNoLimit);
  if (written && !batch.empty()) written = send();
  if (!written) return lift(std::move(written), out_failed ? CliErrorKind::Io : CliErrorKind::Plain);
  return {};
}

}  // namespace vusk::cli
