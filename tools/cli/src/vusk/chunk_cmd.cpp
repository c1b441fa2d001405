// `vusk chunk`: a local file stored at a coordinate of the home
// repository, whole when it fits one chunk and one request, else as chunk
// packets and a manifest (flat up to 511 chunks, nested above). A signing key given to
// seal the result stays here: the packet is sealed locally and stored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "vusk/cli/add_coordinate.hpp"
#include "vusk/cli/add_fit.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kStoreWord = wire::command::kStore;
constexpr std::string_view kAddWord = wire::command::kAdd;

// The default and the largest chunk: what one Blob holds.
constexpr std::uint64_t kMaxChunkSize = packet::kMaxData;
// References per manifest level, flat or nested.
constexpr std::size_t kMaxRefs = 511;

constexpr std::string_view kChunkHelp =
    "Split a large file into chunks and store a manifest\n\n"
    "Usage: vusk chunk [OPTIONS] <file> <target>\n\n"
    "Arguments:\n"
    "  <file>                 File to chunk\n"
    "  <target>               Coordinate (//group/app/location)\n\n"
    "Options:\n"
    "  --chunk-size <bytes>   Chunk size (default: " VUSK_PACKET_MAX_DATA_TEXT
    ", max: " VUSK_PACKET_MAX_DATA_TEXT ")\n"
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

// A file read front to back one chunk at a time into one buffer, so the
// file is never held whole; one byte read ahead tells whether more follows.
class ChunkFile {
  static constexpr std::size_t kFirstRead = std::size_t{1} << 16;

 public:
  static CliResult<ChunkFile> open(const std::string& path) {
    ChunkFile file(path);
    file.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.fd_) return file.failed(errno);
    struct stat st {};
    if (::fstat(file.fd_.get(), &st) != 0) return file.failed(errno);
    if (S_ISREG(st.st_mode)) file.size_hint_ = static_cast<std::uint64_t>(st.st_size);
    return file;
  }

  // The size the file had when opened, when it is a regular file.
  std::optional<std::uint64_t> size_hint() const { return size_hint_; }

  // The next `size` bytes, fewer only at the end of the file; valid until
  // the next call.
  CliResult<std::string_view> take(std::size_t size) {
    // The buffer grows with what arrives: a small file costs no chunk-sized buffer.
    std::size_t room = std::min(buffer_.size(), size);
    std::size_t got = 0;
    while (got < size && (ahead_ || !ended_)) {
      if (got == room) {
        buffer_.resize(std::min(size, std::max(got * 2, kFirstRead)));
        room = buffer_.size();
      }
      if (ahead_) {
        buffer_[got++] = *ahead_;
        ahead_.reset();
        continue;
      }
      const ssize_t n = ::read(fd_.get(), buffer_.data() + got, room - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) ended_ = true;
      got += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.data(), got);
  }

  // True when bytes remain after what was taken.
  CliResult<bool> more() {
    while (!ahead_ && !ended_) {
      char c = 0;
      const ssize_t n = ::read(fd_.get(), &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) ended_ = true;
      if (n == 1) ahead_ = c;
    }
    return ahead_.has_value();
  }

 private:
  explicit ChunkFile(std::string path) : path_(std::move(path)) {}
  Unexpected<CliError> failed(int err) const {
    return cli_fail(CliError::io(std::strerror(err)).add_context(fmt::format("failed to read {}", path_)));
  }

  std::string path_;
  UniqueFd fd_;
  std::optional<std::uint64_t> size_hint_;
  std::string buffer_;
  std::optional<char> ahead_;
  bool ended_ = false;
};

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

// What the chunks of a file came to: their references, the content's
// length and, when it was computed, its Content-Hash-Full.
struct StoredChunks {
  std::vector<segment::ChunkRef> refs;
  std::uint64_t total = 0;
  std::optional<std::string> content_hash;
};

// Builds and stores one chunk packet at a time from `first` (the file's
// first chunk) and the rest of `file`, so memory is one chunk and its
// packet. The content is hashed on the way when it may need a nested
// manifest, which names that hash.
CliResult<StoredChunks> store_chunks(CmdContext& context, const AddCoordinate& at, ChunkFile& file,
                                     std::string_view first, std::uint64_t chunk_size) {
  const std::uint64_t flat_most = kMaxRefs * chunk_size;
  const bool hash = !file.size_hint() || *file.size_hint() > flat_most;
  vsb3::Blake3Hasher hasher = vsb3::Blake3Hasher::plain();
  StoredChunks stored;
  std::string_view slice = first;
  while (true) {
    VUSK_ASSIGN_OR_RETURN(const auto chunk, lift(segment::build_flat_chunk_packet(
                                               at.group, at.app, at.location, slice, stored.total)));
    VUSK_TRY(context.send(kStoreWord, chunk.packet));
    stored.refs.push_back(chunk.ref());
    if (hash) hasher.update(slice);
    stored.total += slice.size();
    VUSK_ASSIGN_OR_RETURN(const bool more, file.more());
    if (!more) break;
    VUSK_ASSIGN_OR_RETURN(slice, file.take(static_cast<std::size_t>(chunk_size)));
  }
  if (hash) stored.content_hash = vsb3::t_b64a_h3_encode('B', hasher.finalize());
  return stored;
}

CliResult<std::string> store_manifest(CmdContext& context, const AddCoordinate& at,
                                      const std::string& path, const StoredChunks& stored,
                                      const std::optional<std::string>& seal_key) {
  if (stored.refs.size() <= kMaxRefs) {
    VUSK_ASSIGN_OR_RETURN(auto headers, lift(segment::build_flat_manifest_headers_from_refs(
                                            stored.refs, stored.total, {})));
    return store_at_target(context, at, headers, {}, seal_key);
  }
  // Only a file that grew while it was read comes here unhashed.
  if (!stored.content_hash) return plain_fail(fmt::format("{} changed while being read", path));
  const std::string& content_hash = *stored.content_hash;
  VUSK_ASSIGN_OR_RETURN(auto nested, lift(segment::build_nested_manifest_packets(
                                         at.group, at.app, at.location, content_hash, stored.refs,
                                         kMaxRefs, kMaxRefs)));
  for (const auto& packet : nested.packets) VUSK_TRY(context.send(kStoreWord, packet));
  std::vector<segment::HeaderField> headers{
      {"Content-Hash-Full", content_hash},
      {"Content-Total-Length", std::to_string(stored.total)}};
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
  const auto seal_key = m.opt_str("seal-by");
  if (seal_key) VUSK_TRY(refuse_key_name("--seal-by", *seal_key));
  // The first chunk and whether more follows are known before connecting,
  // as an unreadable file is.
  VUSK_ASSIGN_OR_RETURN(ChunkFile file, ChunkFile::open(path));
  VUSK_ASSIGN_OR_RETURN(const std::string_view first, file.take(static_cast<std::size_t>(chunk_size)));
  VUSK_ASSIGN_OR_RETURN(const bool more, file.more());
  ctx.signer_option_name = "--id";
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("id"), options));
  std::string reply;
  // One packet only when its request fits: a Seal made here is stored
  // whole, but an ADD shares the request's limit with its header lines.
  const bool one_packet =
      !more && (seal_key || add_fits(fmt::format("Group: {}\nApp: {}\nLocation: {}\n", at.group,
                                                 at.app, at.location),
                                     first.size()));
  if (one_packet) {
    VUSK_ASSIGN_OR_RETURN(reply, store_at_target(context, at, {}, first, seal_key));
  } else {
    VUSK_ASSIGN_OR_RETURN(const StoredChunks stored,
                          store_chunks(context, at, file, first, chunk_size));
    VUSK_ASSIGN_OR_RETURN(reply, store_manifest(context, at, path, stored, seal_key));
  }
  return write_all(ctx.io.out, reply_lines(reply));
}

}  // namespace vusk::cli
