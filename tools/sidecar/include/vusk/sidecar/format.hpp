#pragma once
// The .sH3 sidecar: a Seal's lines up to and including the mark line of
// its nested Blob, without Data-Length or data. Appending the length lines
// and the signed content gives the whole Seal back.
//
//   🖧: <seal hash>
//   Seal-By: <key>
//   Seal-Sig: <signature>
//   🖧: <plex hash>
//   Group: / App: / Location: / TAI:
//   <name>: <value>          one per custom header, in packet order
//   🖧: <blob hash>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet_writer.hpp"

namespace vusk::sidecar {

struct Sidecar {
  std::string seal_hash;
  std::string seal_by;
  std::string seal_sig;
  std::string plex_hash;
  std::string group;
  std::string app;
  std::string location;
  std::string tai;
  std::vector<packet::OwnedHeader> custom_headers;
  std::string blob_hash;
  bool operator==(const Sidecar&) const = default;
};

// The file text; every line ends in LF.
std::string write_sidecar(const Sidecar& sidecar);

// Reads the file text. Lines end at LF (a CR before it is dropped); a last
// line without LF counts. Failures, first one wins:
//   "sidecar is not valid UTF-8"
//   "missing seal markline", "missing Seal-By", "missing Seal-Sig",
//   "missing plex markline", "missing Group", "missing App",
//   "missing Location", "missing TAI" (the file ends before that line)
//   parse_markline's and parse_header's failures
//   "malformed header line: {line}"   (a custom header line without ": ")
//   "missing blob markline"
// Lines after the blob mark line are ignored. Nothing is tested of the
// hash, key, signature or TAI texts. A {line} is quoted only when it is at
// most 128 bytes of printable text; otherwise the message says
// "<a line of N bytes, not shown>" in its place.
Result<Sidecar> parse_sidecar(std::string_view bytes);

// A line (no line end) that begins with the mark and ": "; gives the rest.
// Fails with "expected markline, got: {line}".
Result<std::string> parse_markline(std::string_view line);
// "name: value" with the expected name; gives the value. Fails with
// "malformed header: {line}" or "expected {name} header, got: {found}".
Result<std::string> parse_header(std::string_view line, std::string_view name);

// The Seal the sidecar stands for, with `data_size` bytes of data to follow
// (the text ends with the length lines; the caller appends the data).
std::string rebuild_seal_head(const Sidecar& sidecar, std::uint64_t data_size);

// The Seal with `data` appended.
std::string rebuild_seal(const Sidecar& sidecar, std::string_view data);

}  // namespace vusk::sidecar
