// Fuzzes the chunked body decoder. It decodes in place: the output never
// outgrows the input, and a refusal always says why.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vusk/tolvd/http_response.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  const auto decoded = vusk::tolvd::decode_chunked_in_place(buffer, 0);
  if (decoded) {
    FUZZ_CHECK(buffer.size() <= size);
  } else {
    FUZZ_CHECK(!decoded.error().message().empty());
  }
  return 0;
}
