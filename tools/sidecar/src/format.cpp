/*
 * Converts between a Sidecar record and its text, and rebuilds Seal text from a record.
 * write_sidecar emits the lines through the packet normal-form helpers in the order parse_sidecar
 * reads them. parse_sidecar walks the lines once: fixed lines first, then custom headers up to the
 * first mark line. Every failure that shows a line passes it through quoted.
 */
#include "vusk/sidecar/format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"

namespace vusk::sidecar {
namespace {

using packet::kHashOffset;

// The lines of the text, without their ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // Returns false once the text is used up, so "a\n" yields one line, not a trailing empty one. A
  // CR is dropped only before an LF, so a last line without LF keeps it.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

bool is_markline(std::string_view line) {
  // The size test ensures the hash text at kHashOffset can be taken.
  return line.size() >= kHashOffset && line.starts_with(packet::kMark) &&
         line.substr(packet::kMark.size(), 2) == ": ";
}

// Messages quote a line of the sidecar only when it is short, printable
// text; any other line is described by its size, so a junk sidecar never
// goes to standard error.
constexpr std::size_t kQuotedLineMax = 128;

std::string quoted(std::string_view line) {
  // Any control byte below 0x20, tab included, and DEL count as unprintable; bytes of 0x80 and
  // above pass. A 200-byte line becomes "<a line of 200 bytes, not shown>".
  const bool printable = std::none_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (line.size() <= kQuotedLineMax && printable) return std::string(line);
  return fmt::format("<a line of {} bytes, not shown>", line.size());
}

// The views point into `headers`, which must outlive them; write_sidecar keeps the record alive
// while they are used.
std::vector<packet::HeaderPair> views_of(const std::vector<packet::OwnedHeader>& headers) {
  std::vector<packet::HeaderPair> views;
  views.reserve(headers.size());
  for (const auto& h : headers) views.push_back({h.name, h.value});
  return views;
}

}  // namespace

std::string write_sidecar(const Sidecar& s) {
  std::string out;
  packet::append_mark_line(out, s.seal_hash);
  packet::append_seal_lines(out, s.seal_by, s.seal_sig);
  packet::append_mark_line(out, s.plex_hash);
  const auto headers = views_of(s.custom_headers);
  packet::append_plex_lines(out, {s.group, s.app, s.location, s.tai}, headers);
  packet::append_mark_line(out, s.blob_hash);
  return out;
}

Result<std::string> parse_markline(std::string_view line) {
  if (!is_markline(line)) return fail("expected markline, got: {}", quoted(line));
  return std::string(line.substr(kHashOffset));
}

Result<std::string> parse_header(std::string_view line, std::string_view name) {
  // The split is at the first ": ", so "Group: a: b" gives "a: b"; a wrong name quotes only the
  // part before the split.
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return fail("malformed header: {}", quoted(line));
  if (line.substr(0, colon) != name) {
    return fail("expected {} header, got: {}", name, quoted(line.substr(0, colon)));
  }
  return std::string(line.substr(colon + 2));
}

Result<Sidecar> parse_sidecar(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return Unexpected(Error("invalid utf-8 sequence").add_context("sidecar is not valid UTF-8"));
  }
  Lines lines(bytes);
  std::string_view line;
  Sidecar s;
  // Each helper takes the next line and turns end of text into its own "missing" message, so the
  // calls below must follow the file's line order.
  const auto markline = [&](std::string& field, std::string_view missing) -> Result<void> {
    if (!lines.next(line)) return fail("{}", missing);
    VUSK_ASSIGN_OR_RETURN(field, parse_markline(line));
    return {};
  };
  const auto header = [&](std::string& field, std::string_view name,
                          std::string_view missing) -> Result<void> {
    if (!lines.next(line)) return fail("{}", missing);
    VUSK_ASSIGN_OR_RETURN(field, parse_header(line, name));
    return {};
  };
  VUSK_TRY(markline(s.seal_hash, "missing seal markline"));
  VUSK_TRY(header(s.seal_by, "Seal-By", "missing Seal-By"));
  VUSK_TRY(header(s.seal_sig, "Seal-Sig", "missing Seal-Sig"));
  VUSK_TRY(markline(s.plex_hash, "missing plex markline"));
  VUSK_TRY(header(s.group, "Group", "missing Group"));
  VUSK_TRY(header(s.app, "App", "missing App"));
  VUSK_TRY(header(s.location, "Location", "missing Location"));
  VUSK_TRY(header(s.tai, "TAI", "missing TAI"));
  // The mark test comes before the header split, so any line in mark form ends the custom headers
  // as the Blob's mark line and is never taken as a header.
  while (lines.next(line)) {
    if (is_markline(line)) {
      s.blob_hash = std::string(line.substr(kHashOffset));
      return s;
    }
    const auto colon = line.find(": ");
    // The name may be empty (": x"), and the value keeps any later ": ".
    if (colon == std::string_view::npos) return fail("malformed header line: {}", quoted(line));
    s.custom_headers.push_back(
        {std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
  }
  return fail("missing blob markline");
}

// The caller must append exactly data_size bytes for the length lines to hold.
std::string rebuild_seal_head(const Sidecar& sidecar, std::uint64_t data_size) {
  std::string out = write_sidecar(sidecar);
  packet::append_length_lines(out, data_size);
  return out;
}

std::string rebuild_seal(const Sidecar& sidecar, std::string_view data) {
  std::string out = rebuild_seal_head(sidecar, data.size());
  out.append(data);
  return out;
}

}  // namespace vusk::sidecar
