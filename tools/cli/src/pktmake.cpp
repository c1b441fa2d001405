/*
 * Builds packets for pktmake. PktmakeOptions::validate checks the options. create_packet then
 * makes a whole Blob, Plex or Seal from data already in memory, while create_packet_streaming
 * frames data piece by piece into trailer format through a TrailerWriter backed by a data spool.
 * parse_size and parse_header turn option texts into values, get_input picks the file or the
 * borrowed standard input, and passthrough checks that an existing file parses as a packet and
 * hands its bytes back unchanged.
 */
#include "vusk/cli/pktmake.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vusk/cli/packet_input.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/temp_file_spool.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli::pktmake {
namespace {

// parse_header refuses a whole "Name: Value" text longer than this, counted in bytes before it is
// split.
constexpr std::size_t kMaxHeaderText = 1024;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Below U+0020, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
  // Tab, CR and LF are below 0x20 and count as control characters too. In "\xC2\x85" the second
  // byte lies in 80 to 9F, so the pair is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The views point into `headers`, which must outlive the returned vector.
std::vector<packet::HeaderPair> header_views(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<packet::HeaderPair> views;
  views.reserve(headers.size());
  for (const auto& [name, value] : headers) views.push_back({name, value});
  return views;
}

// Lends the caller's standard input without owning it.
class BorrowedReader final : public ByteReader {
 public:
  // Holds only a reference, so the wrapped reader must outlive this object, and destroying this
  // object does nothing to that reader.
  explicit BorrowedReader(ByteReader& inner) : inner_(inner) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    return inner_.read(buffer, size);
  }

 private:
  ByteReader& inner_;
};

// Opens the trailer writer for the mode. Blob takes no coordinate or TAI, while Seal also takes
// the signing key, which validate has already required.
Result<packet::TrailerWriter> open_writer(const PktmakeOptions& options, const std::string& tai,
                                          std::uint64_t max_size,
                                          std::unique_ptr<packet::DataSpool> spool) {
  switch (options.mode) {
    case Mode::Blob:
      return packet::TrailerWriter::blob_with_max_size(max_size, std::move(spool));
    case Mode::Plex:
      return packet::plex_trailer_writer_with_max_size(options.group, options.app,
                                                       options.location, tai, max_size,
                                                       std::move(spool));
    case Mode::Seal:
      return packet::seal_trailer_writer_with_max_size(*options.key, options.group, options.app,
                                                       options.location, tai, max_size,
                                                       std::move(spool));
  }
  // Reached only for a mode value outside the three enumerators.
  return fail("Unknown packet mode");
}

}  // namespace

// For Blob mode the only check is that there are no custom headers; coordinate, TAI and key are
// ignored. Other modes check group, app and location, check the TAI only when one is given, and
// for Seal require a key whose decoded type tag is '&'.
Result<void> PktmakeOptions::validate() const {
  if (mode == Mode::Blob) {
    if (!headers.empty()) return fail("Blob mode does not accept custom headers");
    return {};
  }
  VUSK_TRY(packet::validate_group_app(group, "Group"));
  VUSK_TRY(packet::validate_group_app(app, "App"));
  VUSK_TRY(packet::validate_location(location));
  if (tai) VUSK_TRY(packet::parse_tai(*tai));
  if (mode == Mode::Seal) {
    if (!key) return fail("Signing key required for seal mode");
    VUSK_ASSIGN_OR_RETURN(const vsb3::TypedText decoded, vsb3::t_b64a_h3_decode(*key));
    if (decoded.type != '&') return fail("Expected &. signing key, got {}", *key);
  }
  return {};
}

// Without -t, each call takes the current TAI, so both build functions read it once and pass the
// text on.
std::string PktmakeOptions::tai_or_now() const {
  if (tai) return *tai;
  return std::string(packet::Tai::now().text());
}

// Trims blanks, then reads an optional unit letter at the end, in either case: B is 1, K 1024, M
// 1048576, G 1073741824. Any other last character leaves the text whole with multiplier 1. E.g. "
// 100M " gives 100 × 1048576 = 104857600, and "100" gives 100.
Result<std::uint64_t> parse_size(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return fail("Empty size string");

  std::uint64_t multiplier = 1;
  switch (text.back()) {
    case 'B': case 'b': multiplier = 1; break;
    case 'K': case 'k': multiplier = 1024; break;
    case 'M': case 'm': multiplier = 1048576; break;
    case 'G': case 'g': multiplier = 1073741824; break;
    // 0 marks "no unit letter", so the branch below keeps the last character as part of the
    // number.
    default: multiplier = 0; break;
  }
  if (multiplier == 0) {
    multiplier = 1;
  } else {
    text.remove_suffix(1);
  }

  auto number = parse_decimal<std::uint64_t>(text);
  if (!number) return Unexpected(std::move(number).error().add_context("Invalid number in size"));
  // Dividing the maximum by the multiplier tests for overflow before multiplying; e.g. with G, any
  // number above 17179869183 is refused.
  if (*number > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    return Unexpected(Error("number too large to fit in target type").add_context("Invalid number in size"));
  }
  return *number * multiplier;
}

// Splits at the first ": ", so "X-Note: a: b" gives name "X-Note" and value "a: b". The name is
// not checked here. The value must be non-empty and free of control characters, and the text must
// not end in a blank or LF.
Result<std::pair<std::string, std::string>> parse_header(std::string_view text) {
  if (text.size() > kMaxHeaderText) {
    return fail("Header too large: {} bytes (max {})", text.size(), kMaxHeaderText);
  }
  const std::size_t split = text.find(": ");
  if (split == std::string_view::npos) {
    return fail("Invalid header format '{}'. Expected 'Name: Value'", text);
  }
  const std::string_view name = text.substr(0, split);
  const std::string_view value = text.substr(split + 2);
  if (value.empty() || text.back() == ' ' || text.back() == '\n') {
    return fail("Invalid header value: '{}'", value);
  }
  if (has_control_character(value)) return fail("Header value contains control character");
  return std::pair<std::string, std::string>(name, value);
}

// Without a path, standard input is wrapped so that both cases return an owned reader. With a
// path, the file is opened and a failure gets "Failed to open: <path>".
Result<std::unique_ptr<ByteReader>> get_input(const std::optional<std::string>& path,
                                              ByteReader& stdin_reader) {
  if (!path) return std::unique_ptr<ByteReader>(std::make_unique<BorrowedReader>(stdin_reader));
  return open_file_reader(*path).context(fmt::format("Failed to open: {}", *path));
}

Result<std::string> read_whole_input(ByteReader& reader) {
  VUSK_ASSIGN_OR_RETURN(BoundedRead input, read_up_to(reader, packet::kMaxData));
  return std::move(input.bytes);
}

// Builds the whole packet in memory and reads the TAI once. Blob takes only the data, since
// validate has already refused headers for it.
Result<std::string> create_packet(const PktmakeOptions& options, std::string_view data) {
  VUSK_TRY(options.validate());
  const std::string tai = options.tai_or_now();
  const auto headers = header_views(options.headers);
  switch (options.mode) {
    case Mode::Blob:
      return packet::create_blob(data);
    case Mode::Plex:
      return packet::create_plex(options.group, options.app, options.location, tai, headers, data);
    case Mode::Seal:
      return packet::create_seal(*options.key, options.group, options.app, options.location, tai,
                                 headers, data);
  }
  return fail("Unknown packet mode");
}

Result<void> create_packet_streaming(const PktmakeOptions& options, ByteReader& input,
                                     ByteWriter& out, std::unique_ptr<packet::DataSpool> spool) {
  VUSK_TRY(options.validate());
  const std::string tai = options.tai_or_now();
  // kDefaultStreamMaxSize applies when --max-size was not given.
  const std::uint64_t max_size = options.max_size.value_or(kDefaultStreamMaxSize);

  auto headers = options.headers;
  // Sorted by name, and stably, so repeated names keep their command-line order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Without a caller's spool, a temporary-file spool is made and handed to the writer.
  if (!spool) {
    VUSK_ASSIGN_OR_RETURN(spool, packet::TempFileSpool::create());
  }
  VUSK_ASSIGN_OR_RETURN(packet::TrailerWriter writer,
                        open_writer(options, tai, max_size, std::move(spool)));

  // The writer keeps the headers for the trailer and only checks them here;
  // checking them before any data goes out means a bad header fails with
  // nothing written. (A Blob has none: validate refused them.)
  for (const auto& [name, value] : headers) VUSK_TRY(writer.write_header(name, value));

  // One buffer of kStreamPiece bytes is reused. `framed` is cleared for each piece, so it holds
  // only that piece's output before it is written. A read of 0 bytes ends the input.
  std::string piece(kStreamPiece, '\0');
  std::string framed;
  for (;;) {
    VUSK_ASSIGN_OR_RETURN(const std::size_t got, input.read(piece.data(), piece.size()));
    if (got == 0) break;
    framed.clear();
    VUSK_TRY(writer.write_data_to(std::string_view(piece.data(), got), framed));
    VUSK_TRY(out.write(framed));
  }
  // finish yields the closing bytes of the trailer, which are written after the last piece.
  VUSK_ASSIGN_OR_RETURN(const packet::FrameEnd end, writer.finish());
  VUSK_TRY(out.write(end.bytes));
  return out.flush();
}

// Returns the file's bytes as read, not re-encoded, once they parse as a packet. Open and read
// failures carry "Failed to read file: <path>"; a file over kMaxPacketInput, or one that does not
// parse, carries "Invalid packet format".
Result<std::string> passthrough(const std::string& path) {
  const std::string read_context = fmt::format("Failed to read file: {}", path);
  VUSK_ASSIGN_OR_RETURN(auto file, open_file_reader(path).context(read_context));
  VUSK_ASSIGN_OR_RETURN(BoundedRead input,
                        read_up_to(*file, kMaxPacketInput).context(read_context));
  if (input.over_limit) {
    return Unexpected(Error(fmt::format("File is larger than any packet (over {} bytes)",
                                        kMaxPacketInput))
                          .add_context("Invalid packet format"));
  }
  auto packet = packet::read_packet_view(input.bytes);
  if (!packet) return Unexpected(std::move(packet).error().add_context("Invalid packet format"));
  return std::move(input.bytes);
}

Result<void> print_help(ByteWriter& out, std::string_view command) {
  const auto item = [](std::string_view name, std::string_view text) {
    // Names are padded to 24 columns so that the descriptions line up.
    return fmt::format("  {:<24}{}\n", name, text);
  };
  std::string help;
  help += fmt::format("{} - Make Packet Tool\n\n", command);
  help += fmt::format("Usage: {} <mode> [options] [//group/app/location] < data\n", command);
  help += fmt::format("       {} <file>              # Pass-through mode\n", command);
  help += "\nModes:\n";
  help += item("blob", "Create Blob packet");
  help += item("plex", "Create Plex packet (default)");
  help += item("seal -k <key>", "Create Seal packet");
  help += "\nOptions:\n";
  help += item("//group/app/location", "Set coordinate (alternative to -g/-a/-l)");
  help += item("-f <file>", "Read data from file (default: stdin)");
  help += item("-g <group>", "Set Group (default: 'u')");
  help += item("-a <app>", "Set App (default: 'index')");
  help += item("-l <location>", "Set Location (default: 'root')");
  help += item("-t <tai>", "Set TAI timestamp (default: now)");
  help += item("-k <key>", "Signing key (&.xxx.H3) for seal mode");
  help += item("-H <header>", "Add custom header 'Name: Value' (repeatable)");
  help += item("-S, --stream", "Output in trailer format (streaming)");
  help += item("--max-size <size>", "Max data size for streaming (e.g., 100M, 1G)");
  help += item("-h, --help", "Show this help");
  help += item("-V, --version", "Show version");
  help += "\nExamples:\n";
  help += fmt::format("  echo 'hello' | {} blob\n", command);
  help += fmt::format("  echo 'hello' | {} plex //mygroup/myapp/doc\n", command);
  help += fmt::format("  echo 'hello' | {} seal -k '&.xxx.H3' //mygroup/myapp/doc\n", command);
  help += fmt::format("  cat huge.bin | {} plex //g/a/loc --stream --max-size 100M\n", command);
  help += fmt::format("  {} existing.vusk     # Validate and output existing packet\n", command);
  VUSK_TRY(out.write(help));
  return out.flush();
}

}  // namespace vusk::cli::pktmake
