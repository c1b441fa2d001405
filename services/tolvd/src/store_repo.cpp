#include "vusk/tolvd/store_repo.hpp"

#include "vusk/common/fail.hpp"

namespace vusk::tolvd {

Result<void> store_http_packets(std::string_view, std::string_view, const FetchResult&,
                                const HttpPackets&) {
  return fail("--repo is not available in this build");
}

}  // namespace vusk::tolvd
