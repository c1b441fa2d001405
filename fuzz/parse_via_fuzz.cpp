// Fuzzes the connection target grammar (targets arrive in route records and
// greetings). A refusal carries the input unchanged and one of the known
// reasons; an accepted target is a consistent value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/client/target_spec.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::client;

bool known_detail(std::string_view d) {
  for (std::string_view fixed :
       {"empty value", "no host for scheme-only via", "unix+ path must be absolute",
        "path: is not valid for a connection target", "empty host",
        "missing closing ']' in IPv6 address"})
    if (d == fixed) return true;
  return d.starts_with("unexpected characters after IPv6 address: ") ||
         d.starts_with("invalid port: ");
}

void check(const ViaResult& parsed, const std::string& input) {
  if (!parsed) {
    FUZZ_CHECK(parsed.error().input == input);
    FUZZ_CHECK(known_detail(parsed.error().detail));
    FUZZ_CHECK(parsed.error().to_string().starts_with("invalid target \""));
    return;
  }
  if (const auto* u = std::get_if<ViaSpec::Unix>(&parsed->value)) FUZZ_CHECK(u->path.starts_with("/"));
  if (const auto* o = std::get_if<ViaSpec::Other>(&parsed->value))
    FUZZ_CHECK(o->scheme.find('+') == std::string::npos);
  FUZZ_CHECK(!to_string(*parsed).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(parse_via(input), input);
  check(parse_via_inner(input, "0.0.0.0"), input);
  return 0;
}
