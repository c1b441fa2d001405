// Fuzzes the bytes an NFS client sends before any procedure runs: record
// marking and the call header with its credential. Records stay within the
// limit, a parsed call's arguments lie inside its record, and every refusal
// has a reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vusk/nfs/rpc.hpp"

using namespace vusk::nfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const ParsedCall whole = parse_call(input);
  if (whole.call) {
    FUZZ_CHECK(whole.call->args.data() >= input.data());
    FUZZ_CHECK(whole.call->args.data() + whole.call->args.size() == input.data() + input.size());
  } else {
    FUZZ_CHECK(whole.error.encode().size() >= 20);
  }
  (void)parse_auth_sys(input);

  // The same bytes as a stream, in two pieces.
  RecordReader reader;
  for (std::string_view piece : {input.substr(0, size / 2), input.substr(size / 2)}) {
    while (true) {
      const auto status = reader.feed(piece);
      if (status == RecordReader::Status::TooLarge) return 0;
      if (status == RecordReader::Status::NeedMore) break;
      const std::string record = reader.take_record();
      FUZZ_CHECK(record.size() <= kMaxRecord);
      (void)parse_call(record);
    }
    FUZZ_CHECK(piece.empty());
  }
  return 0;
}
