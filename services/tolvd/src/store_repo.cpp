#include "vusk/tolvd/store_repo.hpp"

#include <cstdlib>
#include <string>

#include "vusk/client/client.hpp"
#include "vusk/client/error.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_build.hpp"

namespace vusk::tolvd {
namespace {

constexpr std::string_view kStore = wire::command::kStore;

// A signer text may hold a password: a message that would echo it shows
// "<redacted>" in its place, and any key text is hidden too.
std::string without_signer_text(std::string message, std::string_view signer_text) {
  const std::string_view trimmed = trim_white_space(signer_text);
  if (!trimmed.empty()) {
    for (std::size_t at; (at = message.find(trimmed)) != std::string::npos;) {
      message.replace(at, trimmed.size(), "<redacted>");
    }
  }
  return redact_secrets(message);
}

// STORE of one packet: the request sealed by the client's signer with the
// packet as its data, then one reply, whose ERROR or FATAL becomes the error.
client::ClientResult<void> store(client::Client& connection, std::string_view packet) {
  if (auto sent = connection.send(kStore, packet); !sent) return client::client_fail(sent.error());
  auto reply = connection.read_packet_bytes();
  if (!reply) return client::client_fail(std::move(reply).error());
  auto checked = client::internal::accept_packet(std::move(reply).value(), std::nullopt);
  if (!checked) return client::client_fail(std::move(checked).error());
  auto data = client::internal::reply_data(*checked);
  if (!data) return client::client_fail(std::move(data).error());
  return {};
}

}  // namespace

Result<void> store_http_packets(std::string_view repo, std::string_view app,
                                const FetchResult& fetched, const HttpPackets& packets) {
  client::Signer signer = client::Signer::anyone();
  if (const char* env = std::getenv("VUSK_SIGNER"); env != nullptr && is_valid_utf8(env)) {
    auto parsed = client::Signer::parse(env);
    if (!parsed) {
      return fail("parse VUSK_SIGNER: {}", without_signer_text(parsed.error().message(), env));
    }
    signer = std::move(parsed).value();
  }
  auto derived = signer.derive_for("u");
  if (!derived) return fail("derive signer: {}", redact_secrets(derived.error().message()));

  auto via = client::parse_via(repo);
  if (!via) {
    return fail("connect to repo {}: connection error: {}", repo, via.error().to_string());
  }
  auto connection = client::connect(*via, std::move(derived).value());
  if (!connection) return fail("connect to repo {}: {}", repo, connection.error().to_string());
  if (auto hello = connection->hello(); !hello) {
    return fail("repo hello: {}", hello.error().to_string());
  }

  const auto check_and_store = [&](std::string_view bytes) -> Result<void> {
    if (auto checked = packet::read_packet_view(bytes); !checked) {
      return fail("packet validation: {}", checked.error().message());
    }
    if (auto stored = store(*connection, bytes); !stored) {
      return fail("store packet: {}", stored.error().to_string());
    }
    return {};
  };
  if (packets.is_chunked()) {
    // The repository takes no top-level Blob: each chunk goes in the
    // wrapper Plex that places its Blob beside the manifest; the Blob, and
    // so the manifest's link, stay the same.
    VUSK_ASSIGN_OR_RETURN(const std::string location, location_from_url(fetched.final_url));
    for (const HttpChunk& chunk : packets.chunks) {
      const std::string_view piece =
          std::string_view(fetched.body).substr(chunk.start, chunk.end - chunk.start);
      auto wrapper = segment::build_flat_chunk_packet("u", app, location, piece, chunk.start);
      if (!wrapper) return fail("create chunk blob: {}", wrapper.error().message());
      if (wrapper->blob_hash != chunk.hash) return fail("create chunk blob: hash mismatch");
      VUSK_TRY(check_and_store(wrapper->packet));
    }
  }
  return check_and_store(packets.packet);
}

}  // namespace vusk::tolvd
