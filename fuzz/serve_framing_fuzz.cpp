// Fuzzes the serve mode's packet framing. The first byte picks the size of
// the pieces the rest arrives in; the packets cut out must not depend on
// it. Every packet begins with the mark line and stays within the bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/tolvd/frame_reader.hpp"
#include "vusk/tolvd/limits.hpp"
#include "fuzz_check.hpp"

namespace {

using vusk::tolvd::FrameReader;

std::vector<std::string> frames(std::string_view input, std::size_t step) {
  FrameReader reader;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const bool eof = at >= input.size();
    if (!eof) {
      reader.append(input.substr(at, step));
      at += step;
    }
    for (;;) {
      auto next = reader.next(eof);
      if (next.kind == FrameReader::Kind::NeedMore) break;
      if (next.kind != FrameReader::Kind::Packet) {
        out.push_back(next.kind == FrameReader::Kind::End ? "<end>" : "<error>" + next.bytes);
        return out;
      }
      FUZZ_CHECK(next.bytes.starts_with("\xF0\x9F\x96\xA7: "));
      FUZZ_CHECK(next.bytes.size() <= input.size());
      out.push_back(std::move(next.bytes));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t step = 1 + data[0] % 64;
  const auto whole = frames(input, input.size() + 1);
  FUZZ_CHECK(frames(input, step) == whole);
  return 0;
}
