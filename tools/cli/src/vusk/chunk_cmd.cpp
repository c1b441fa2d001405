// `vusk chunk`: a local file stored at a coordinate of the home
// repository, whole when it fits one chunk, else as chunk packets and a
// manifest (flat up to 511 chunks, nested above). A signing key given to
// seal the result stays here: the packet is sealed locally and stored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "vusk/cli/add_coordinate.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kStoreWord = "\xF0\x9F\x96\xA7STORE";
constexpr std::string_view kAddWord = "\xF0\x9F\x96\xA7" "ADD";

// The default and the largest chunk: what one Blob holds.
constexpr std::uint64_t kMaxChunkSize = 33554432;
// References per manifest level, flat or nested.
constexpr std::size_t kMaxRefs = 511;

constexpr std::string_view kChunkHelp =
    "Split a large file into chunks and store a manifest\n\n"
    "Usage: vusk chunk [OPTIONS] <file> <target>\n\n"
    "Arguments:\n"
    "  <file>                 File to chunk\n"
    "  <target>               Coordinate (//group/app/location)\n\n"
    "Options:\n"
    "  --chunk-size <bytes>   Chunk size (default: 33554432, max: 33554432)\n"
    "  --seal-by <key>        Signing key (&.<base64>.H3) to seal the manifest\n"
    "  --id <id>              Override repo identity\n";

OptionSet chunk_options() {
  OptionSet set;
  set.optopt("", "chunk-size", "Chunk size in bytes (default 32 MiB, max 32 MiB)", "BYTES");
  set.optopt("", "seal-by", "Signing key for sealing (&.<base64>.H3)", "KEY");
  set.optopt("", "id", "Override repo identity", "ID");
  set.optflag("h", "help", "Show help");
  return set;
}

CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

CliResult<std::uint64_t> parse_chunk_size(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint64_t value = 0;
  std::string fault;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty()) {
    fault = "cannot parse integer from empty string";
  } else if (ec == std::errc::result_out_of_range) {
    fault = "number too large to fit in target type";
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    fault = "invalid digit found in string";
  }
  if (!fault.empty()) return cli_fail(CliError::plain(fault).add_context("invalid chunk-size"));
  if (value == 0) return plain_fail("chunk-size must be positive");
  if (value > kMaxChunkSize) {
    return plain_fail(fmt::format("chunk-size exceeds maximum of {} bytes", kMaxChunkSize));
  }
  return value;
}

CliResult<std::string> read_file(const std::string& path) {
  auto failed = [&](int err) {
    return cli_fail(CliError::io(std::strerror(err)).add_context(fmt::format("failed to read {}", path)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  std::string bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The sealing key checked in the order the Seal-By line is built: typed
// text, the signing letter, a derivable verification key.
CliResult<void> check_seal_key(std::string_view key) {
  auto typed = vsb3::t_b64a_h3_decode(key);
  if (!typed) {
    return cli_fail(CliError::plain(typed.error().to_string()).add_context("invalid signing key"));
  }
  if (typed->type != '&') return plain_fail("not a signing key (expected & prefix)");
  auto vkey = packet::get_verification_key(typed->bytes);
  if (!vkey) {
    return cli_fail(CliError::plain(vkey.error().to_string())
                        .add_context("failed to get verification key"));
  }
  return {};
}

// The packet at the target with `headers` and `data`: sent as an ADD for
// the repository to build, or, with a key, sealed here at TAI now and
// stored. The reply text.
CliResult<std::string> store_at_target(CmdContext& context, const AddCoordinate& at,
                                       std::span<const segment::HeaderField> headers,
                                       std::string_view data,
                                       const std::optional<std::string>& seal_key) {
  std::string reply;
  if (seal_key) {
    VUSK_TRY(check_seal_key(*seal_key));
    const auto pairs = segment::header_pairs(headers);
    auto sealed = packet::create_seal(*seal_key, at.group, at.app, at.location,
                                      packet::Tai::now().text(), pairs, data);
    if (!sealed) {
      return cli_fail(CliError::from(sealed.error()).add_context("failed to seal packet"));
    }
    VUSK_ASSIGN_OR_RETURN(reply, context.send(kStoreWord, *sealed));
  } else {
    std::string text =
        fmt::format("Group: {}\nApp: {}\nLocation: {}\n", at.group, at.app, at.location);
    for (const auto& h : headers) text += fmt::format("{}: {}\n", h.name, h.value);
    VUSK_ASSIGN_OR_RETURN(reply, context.send(kAddWord, client::build_add_args(text, data)));
  }
  if (!is_valid_utf8(reply)) return plain_fail(utf8_error(reply));
  return reply;
}

// One chunk packet is built and held at a time, so memory is the file
// and one chunk, not the file twice.
CliResult<std::vector<segment::ChunkRef>> store_chunks(CmdContext& context,
                                                       const AddCoordinate& at,
                                                       std::string_view data,
                                                       std::uint64_t chunk_size) {
  std::vector<segment::ChunkRef> refs;
  for (std::uint64_t start = 0; start < data.size(); start += chunk_size) {
    const std::string_view slice = data.substr(start, chunk_size);
    VUSK_ASSIGN_OR_RETURN(const auto chunk, lift(segment::build_flat_chunk_packet(
                                               at.group, at.app, at.location, slice, start)));
    VUSK_TRY(context.send(kStoreWord, chunk.packet));
    refs.push_back(chunk.ref());
  }
  return refs;
}

CliResult<std::string> store_manifest(CmdContext& context, const AddCoordinate& at,
                                      std::string_view data,
                                      const std::vector<segment::ChunkRef>& refs,
                                      const std::optional<std::string>& seal_key) {
  if (refs.size() <= kMaxRefs) {
    VUSK_ASSIGN_OR_RETURN(auto headers, lift(segment::build_flat_manifest_headers_from_refs(
                                            refs, data.size(), {})));
    return store_at_target(context, at, headers, {}, seal_key);
  }
  const std::string content_hash = vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(data));
  VUSK_ASSIGN_OR_RETURN(auto nested, lift(segment::build_nested_manifest_packets(
                                         at.group, at.app, at.location, content_hash, refs,
                                         kMaxRefs, kMaxRefs)));
  for (const auto& packet : nested.packets) VUSK_TRY(context.send(kStoreWord, packet));
  std::vector<segment::HeaderField> headers{
      {"Content-Hash-Full", content_hash},
      {"Content-Total-Length", std::to_string(data.size())}};
  for (auto& link : segment::build_chunk_links(nested.top_refs)) headers.push_back(std::move(link));
  return store_at_target(context, at, headers, {}, seal_key);
}

}  // namespace

CliResult<void> cmd_chunk(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(chunk_options(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kChunkHelp);
  if (m.free().size() < 2) return plain_fail("usage: vusk chunk [OPTIONS] <file> <target>");
  const std::string& path = m.free()[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return plain_fail(fmt::format("file not found: {}", path));
  std::uint64_t chunk_size = kMaxChunkSize;
  if (auto text = m.opt_str("chunk-size")) {
    VUSK_ASSIGN_OR_RETURN(chunk_size, parse_chunk_size(*text));
  }
  VUSK_ASSIGN_OR_RETURN(const AddCoordinate at, parse_add_coordinate_for_headers(m.free()[1]));
  VUSK_ASSIGN_OR_RETURN(const std::string data, read_file(path));
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("id"), options));
  const auto seal_key = m.opt_str("seal-by");
  std::string reply;
  if (data.size() <= chunk_size) {
    VUSK_ASSIGN_OR_RETURN(reply, store_at_target(context, at, {}, data, seal_key));
  } else {
    VUSK_ASSIGN_OR_RETURN(const auto refs, store_chunks(context, at, data, chunk_size));
    VUSK_ASSIGN_OR_RETURN(reply, store_manifest(context, at, data, refs, seal_key));
  }
  return write_all(ctx.io.out, reply_lines(reply));
}

}  // namespace vusk::cli
