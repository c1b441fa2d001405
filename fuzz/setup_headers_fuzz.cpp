// Fuzzes what the setup commands make of a repository's HEADERS reply:
// the header list, the rule edits and the ADD header text written back.
// The written text reads back as Group, App, Location, every kept pair
// and the Seal-By line, in that count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vusk/cli/setup_admin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vusk::cli::admin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HeaderList list = parse_headers(input);
  for (const auto& [name, value] : list) {
    FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  const std::string coordinate = list.empty() ? "//g/" : list.front().second;
  add_rule(kRing2Setup, list, "rwl", coordinate);
  FUZZ_CHECK(list_rules(kRing2Setup, list).back() == "rwl " + coordinate);
  set_expire(kRing2Setup, list, "1800000000:000000000");

  std::size_t kept = 0;
  for (const auto& [name, value] : list) {
    if (name != "Group" && name != "App" && name != "Location" && name != "TAI" &&
        name != "Seal-By" && name != "Seal-Sig" && name != "Data-Length") {
      ++kept;
    }
  }
  const std::string text = build_setup_pac_headers(kRing2Setup, "g", "admin", "setup", list);
  FUZZ_CHECK(text.ends_with("Seal-By: oldest\n"));
  FUZZ_CHECK(parse_headers(text).size() == kept + 4);
  const std::size_t before = list.size();
  remove_rule(kRing2Setup, list, coordinate);
  FUZZ_CHECK(list.size() < before);
  return 0;
}
