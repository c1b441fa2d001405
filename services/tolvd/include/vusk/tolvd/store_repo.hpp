#pragma once
// get --repo: the packets of a response stored at a repository.
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/tolvd/http_packets.hpp"

namespace vusk::tolvd {

// Stores the single packet, or each chunk (as the wrapper Plex the
// repository accepts beside the manifest) and then the manifest. The first
// failure ends the upload; what was stored stays stored. Blocking.
Result<void> store_http_packets(std::string_view repo, std::string_view app,
                                const FetchResult& fetched, const HttpPackets& packets);

}  // namespace vusk::tolvd
