// Fuzzes the request path of a session: the framer cuts requests out of
// the bytes, fed whole and in pieces cut by the input's first bytes, and
// each framed request goes through parse_request. Both feedings must frame
// the same requests and end in the same state; nothing may take more than
// the bytes given or frame more than the limits allow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace {

using vusk::vuskd::request::RequestFramer;

struct Outcome {
  std::vector<std::string> requests;
  std::optional<std::string> end;  // the error or EOF text, if any
  bool operator==(const Outcome&) const = default;
};

// Feeds `input` in pieces whose sizes come from `cuts` (cycled); 0 = whole.
Outcome frame_all(std::string_view input, std::string_view cuts) {
  Outcome out;
  RequestFramer framer;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < input.size()) {
    std::size_t piece = input.size() - at;
    if (!cuts.empty()) {
      piece = std::min<std::size_t>(piece, 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]));
    }
    const std::size_t taken = framer.feed(input.substr(at, piece));
    FUZZ_CHECK(taken <= piece);
    at += taken;
    if (framer.done()) {
      out.requests.push_back(framer.take());
      continue;
    }
    if (framer.failed()) {
      out.end = framer.error();
      return out;
    }
    FUZZ_CHECK(taken == piece);
  }
  out.end = framer.eof_error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut_len = size == 0 ? 0 : static_cast<unsigned char>(bytes[0]) % 8;
  const std::string_view cuts = bytes.substr(size == 0 ? 0 : 1, std::min(cut_len, size > 0 ? size - 1 : 0));
  const std::string_view input = bytes.substr(std::min(size, 1 + cut_len));

  const Outcome whole = frame_all(input, "");
  const Outcome pieces = frame_all(input, cuts);
  FUZZ_CHECK(whole == pieces);

  std::size_t framed = 0;
  for (const std::string& request : whole.requests) {
    framed += request.size();
    auto parsed = vusk::vuskd::request::parse_request(request);
    if (parsed) {
      FUZZ_CHECK(parsed->packet == request);
      FUZZ_CHECK(parsed->data().size() <= request.size());
      FUZZ_CHECK(parsed->identity.has_value() ==
                 (parsed->request_type != vusk::vuskd::request::RequestType::Null));
    } else {
      FUZZ_CHECK(!parsed.error().message().empty());
    }
  }
  FUZZ_CHECK(framed <= input.size());
  return 0;
}
