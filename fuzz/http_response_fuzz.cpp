// Fuzzes the HTTP/1 head tokenizer in both modes and the bridge's response
// parser. Field views must lie inside the input, a head never claims more
// bytes than it was given, and a parsed response's body is never longer
// than what followed its head.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/http_head.hpp"
#include "vusk/tolvd/http_response.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk;

bool inside(std::string_view part, std::string_view text) {
  return part.empty() ||
         (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

void check_fields(std::span<const http::HeadField> fields, std::string_view input) {
  for (const auto& f : fields) {
    FUZZ_CHECK(!f.name.empty() && inside(f.name, input) && inside(f.value, input));
    FUZZ_CHECK(f.name.find(':') == std::string_view::npos);
    for (const char c : f.value) FUZZ_CHECK(c != '\r' && c != '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::array<http::HeadField, 128> slots;
  const auto response = http::parse_response_head(input, slots);
  if (response && response->has_value()) {
    const auto& head = **response;
    FUZZ_CHECK(head.size <= input.size() && head.field_count <= slots.size());
    FUZZ_CHECK(head.status <= 999 && head.minor_version <= 1);
    check_fields(std::span(slots.data(), head.field_count), input);
  } else if (!response) {
    FUZZ_CHECK(!http::head_error_text(response.error()).empty());
  }

  std::array<http::HeadField, 64> request_slots;
  const auto request = http::parse_request_head(input, request_slots);
  if (request && request->has_value()) {
    const auto& head = **request;
    FUZZ_CHECK(head.size <= input.size() && !head.method.empty() && !head.target.empty());
    check_fields(std::span(request_slots.data(), head.field_count), input);
  }

  const auto parsed = tolvd::parse_http_response(input);
  if (parsed) {
    FUZZ_CHECK(response && response->has_value());
    FUZZ_CHECK(parsed->body.size() <= input.size() - (*response)->size);
    FUZZ_CHECK(parsed->headers.size() == (*response)->field_count);
  } else {
    FUZZ_CHECK(!parsed.error().message().empty());
  }
  return 0;
}
