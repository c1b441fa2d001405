/*
 * Builds sidecars from a file. create streams the content into a Seal writer as its data, while
 * create_chunked hashes the file chunk by chunk into Chunk+Link headers and signs those headers
 * with no data. Both end in finish_and_write: the finished Seal is read back through
 * extract_sidecar, which keeps its lines up to the Blob mark line, and write_sidecar then writes
 * them to the output path. The key, coordinate and TAI go straight to PacketWriter::seal, and
 * custom headers are added before any data.
 */
#include "vusk/sidecar/create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_manifest.hpp"
#include "vusk/sidecar/chunk_hash.hpp"
#include "vusk/sidecar/file_reader.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::sidecar {
namespace {

std::string output_path(const CreateParams& params) {
  // With no output given, "report.pdf" gives "report.pdf.sH3".
  return params.output ? *params.output : params.file + ".sH3";
}

Result<packet::PacketWriter> start_writer(const CreateParams& params) {
  return packet::PacketWriter::seal(params.signing_key, params.group, params.app,
                                    params.location, params.tai);
}

// The sidecar comes from the finished Seal bytes, so it holds exactly what was signed; nothing is
// written unless finishing and extraction both succeed.
Result<std::string> finish_and_write(packet::PacketWriter& writer, const CreateParams& params) {
  VUSK_ASSIGN_OR_RETURN(packet::WrittenPacket seal, writer.finish());
  VUSK_ASSIGN_OR_RETURN(Sidecar sidecar, extract_sidecar(seal.bytes));
  const std::string path = output_path(params);
  VUSK_TRY(write_file(path, write_sidecar(sidecar)));
  return path;
}

// These are the names create_chunked writes itself, so a custom header may not use them.
bool is_chunk_header(std::string_view name) {
  return name == segment::kChunkLinkHeader || name == segment::kContentHashFullHeader ||
         name == segment::kContentTotalLengthHeader;
}

}  // namespace

Result<Sidecar> extract_sidecar(std::string_view seal_bytes) {
  VUSK_ASSIGN_OR_RETURN(packet::Packet seal, packet::read_packet_view(seal_bytes));
  const packet::Unpacked parts = seal.unpack();
  Sidecar s;
  // The first three mark lines of the header part are the Seal's, the
  // Plex's and the Blob's.
  std::string_view head = seal_bytes.substr(0, seal_bytes.find("\n\n") + 1);
  std::string* hashes[] = {&s.seal_hash, &s.plex_hash, &s.blob_hash};
  std::size_t found = 0;
  // Stops after three hashes; any later mark line is not read.
  while (!head.empty() && found < 3) {
    const auto lf = head.find('\n');
    const std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.starts_with(packet::kMark) && line.substr(packet::kMark.size(), 2) == ": ") {
      *hashes[found++] = std::string(line.substr(packet::kHashOffset));
    }
  }
  // A part the Seal lacks becomes empty text rather than a failure.
  s.seal_by = parts.seal_by.value_or("");
  s.seal_sig = parts.seal_sig.value_or("");
  s.group = parts.group.value_or("");
  s.app = parts.app.value_or("");
  s.location = parts.location.value_or("");
  s.tai = parts.tai.value_or("");
  // Custom headers are copied in packet order, the order write_sidecar writes them back.
  for (const packet::HeaderPair& h : parts.custom_headers()) {
    s.custom_headers.push_back({std::string(h.name), std::string(h.value)});
  }
  return s;
}

Result<void> write_file(const std::string& path, std::string_view text) {
  // O_TRUNC empties an existing file before writing; a new one gets mode 0644 less the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  // write may take fewer bytes than asked, so the loop resumes at the first unwritten byte; EINTR
  // retries the same call.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> create(const CreateParams& params) {
  // Reading fails before anything else is tested, as if the file were read
  // whole first.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  VUSK_ASSIGN_OR_RETURN(FileReader file, FileReader::open(params.file));
  std::string piece;
  VUSK_TRY(file.read_piece(piece, kPiece));
  // The first piece waits while the writer is set up and the custom headers are added in
  // command-line order; it is then written first.
  VUSK_ASSIGN_OR_RETURN(packet::PacketWriter writer, start_writer(params));
  for (const packet::OwnedHeader& h : params.custom_headers) {
    VUSK_TRY(writer.add_header(h.name, h.value));
  }
  // An empty piece marks the end of the file, so an empty file gives a Seal with no data.
  while (!piece.empty()) {
    VUSK_TRY(writer.write_data(piece));
    VUSK_TRY(file.read_piece(piece, kPiece));
  }
  return finish_and_write(writer, params);
}

Result<std::string> create_chunked(const CreateParams& params) {
  VUSK_ASSIGN_OR_RETURN(FileReader file, FileReader::open(params.file));
  // Clamped so the first read, which runs before the size check to keep read failures first, never
  // asks for more than kMaxData bytes.
  const auto chunk_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(params.chunk_size, packet::kMaxData));
  std::string chunk;
  VUSK_TRY(file.read_piece(chunk, chunk_size));
  // Reserved names are tested before the chunk size, so when both are wrong the header is
  // reported.
  for (const packet::OwnedHeader& h : params.custom_headers) {
    if (is_chunk_header(h.name)) return fail("reserved header in chunked mode: {}", h.name);
  }
  if (params.chunk_size > packet::kMaxData) {
    return fail(ErrorCode::TooLarge, "Data size exceeds 32 MiB limit");
  }
  // The chunk Blob hashes and the hash of the whole content come from the
  // same read.
  auto full = vsb3::Blake3Hasher::plain();
  std::vector<packet::OwnedHeader> headers;
  std::uint64_t total = 0;
  // Each chunk becomes one Chunk+Link value "start..end hash". With chunk size 100 and a 250-byte
  // file this gives 0..100, 100..200 and 200..250, and total ends at 250; an empty file gives no
  // Chunk+Link and a total of 0.
  while (!chunk.empty()) {
    const std::uint64_t end = total + chunk.size();
    headers.push_back({std::string(segment::kChunkLinkHeader),
                       fmt::format("{}..{} {}", total, end, hash_chunk(chunk, full))});
    total = end;
    VUSK_TRY(file.read_piece(chunk, chunk_size));
  }
  headers.push_back({std::string(segment::kContentHashFullHeader),
                     vsb3::t_b64a_h3_encode('B', full.finalize())});
  headers.push_back({std::string(segment::kContentTotalLengthHeader), std::to_string(total)});
  // The stable sort orders every header by name, keeping Chunk+Link values in file order and
  // same-named custom headers in command-line order.
  headers.insert(headers.end(), params.custom_headers.begin(), params.custom_headers.end());
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  // The writer opens only after the whole file is hashed, and no data is written.
  VUSK_ASSIGN_OR_RETURN(packet::PacketWriter writer, start_writer(params));
  for (const packet::OwnedHeader& h : headers) VUSK_TRY(writer.add_header(h.name, h.value));
  return finish_and_write(writer, params);
}

}  // namespace vusk::sidecar
