// ADD: build a Blob, Plex or Seal from header lines and data, and store it.
#include "commands/pac.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "commands/coord_scan.hpp"
#include "vusk/vuskd/repository/keys.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::vuskd::commands::pac {
namespace {

// The name of the mark header. The first letter of its value selects a Blob ref (B) or a Plex ref
// (P); S is refused.
constexpr std::string_view kRefName = packet::kMark;
constexpr std::string_view kSecretKeyName = "Secret-Key";
constexpr std::string_view kSeparator = ": ";

// A function-local static, so the logger is fetched once, on first use, and shared by every step
// of ADD.
const std::shared_ptr<spdlog::logger>& pac_log() {
  static const auto log = vusk::log::get("vuskd::commands::pac");
  return log;
}

// What the header lines asked for.
struct PacRequest {
  // The views point into the request's header text, so a PacRequest must not outlive the request
  // data it was parsed from.
  std::optional<std::string_view> group, app, location;
  std::optional<packet::Tai> tai;
  std::optional<std::string_view> blob_ref, plex_ref, seal_by;
  std::optional<std::uint64_t> data_length;
  // before_ref holds extra headers seen before the P. mark and after_ref those after it. A
  // referenced Plex's own custom headers are placed between the two.
  std::vector<packet::HeaderPair> before_ref, after_ref;  // extra headers

  // Any field that makes a Plex of its own.
  bool names_plex_field() const {
    // plex_ref, seal_by and data_length are not counted here, so a P. reference alone does not
    // make the variant a Plex.
    return group || app || location || tai || blob_ref || !before_ref.empty() ||
           !after_ref.empty();
  }
};

// Every message gets the prefix "INVALID headers: ".
Unexpected<Error> invalid_header(std::string_view what) {
  return fail("INVALID headers: {}", what);
}

Result<std::uint64_t> parse_data_length(std::string_view value) {
  // Digits only, with no sign or blanks and no leading zero except "0" itself. "007" and "" fail,
  // while "0" and "42" pass.
  if (value.empty() || (value.size() > 1 && value[0] == '0')) {
    return invalid_header("invalid Data-Length");
  }
  for (const char c : value) {
    if (c < '0' || c > '9') return invalid_header("invalid Data-Length");
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The characters are already known to be digits, so only overflow can fail here, for example
  // twenty nines.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return fail("number too large to fit in target type");
  }
  return n;
}

// Splits at the first ": ". The value keeps everything after it, including any later ": ".
Result<void> take_line(PacRequest& r, std::string_view line) {
  const std::size_t cut = line.find(kSeparator);
  if (cut == std::string_view::npos) return invalid_header("missing ': '");
  const std::string_view name = line.substr(0, cut);
  const std::string_view value = line.substr(cut + kSeparator.size());

  // The four fixed Plex fields must come before the P. mark. A repeated fixed field is not
  // rejected; the last one wins.
  const bool fixed = name == packet::kAppName || name == packet::kTaiName ||
                     name == packet::kGroupName || name == packet::kLocationName;
  if (fixed) {
    if (r.plex_ref) return invalid_header(fmt::format("{} must be listed before 🖧: P.", name));
    if (name == packet::kTaiName) {
      // A bad TAI returns the parse error as it is, without the INVALID headers prefix.
      VUSK_ASSIGN_OR_RETURN(packet::Tai tai, packet::Tai::parse(value));
      r.tai = std::move(tai);
    } else if (name == packet::kAppName) {
      r.app = value;
    } else if (name == packet::kGroupName) {
      r.group = value;
    } else {
      r.location = value;
    }
  } else if (name == kRefName) {
    // An empty value reads as '\0' and falls to the unrecognized branch.
    const char first = value.empty() ? '\0' : value[0];
    if (first == 'B') {
      if (r.blob_ref) return invalid_header("duplicate blob ref");
      r.blob_ref = value;
    } else if (first == 'P') {
      if (r.plex_ref) return invalid_header("duplicate plex ref");
      r.plex_ref = value;
    } else if (first == 'S') {
      return invalid_header("Seal markline not supported in PAC create mode");
    } else {
      // The value goes back to the client: a key pasted here is not echoed.
      return invalid_header(
          fmt::format("unrecognized markline value ({})", redact_secrets(value)));
    }
  } else if (name == packet::kSealByName) {
    if (r.seal_by) return invalid_header("duplicate Seal-By");
    r.seal_by = value;
  } else if (name == packet::kSealSigName) {
    return invalid_header("Seal-Sig not allowed");
  } else if (name == packet::kLengthName) {
    if (r.data_length) return invalid_header("duplicate Data-Length");
    VUSK_ASSIGN_OR_RETURN(r.data_length, parse_data_length(value));
  } else {
    (r.plex_ref ? r.after_ref : r.before_ref).push_back({name, value});
  }
  return {};
}

// Lines are split on LF and empty lines are skipped. A CR is not removed, so it stays in the
// value.
Result<PacRequest> parse_header_lines(std::string_view headers) {
  PacRequest r;
  while (!headers.empty()) {
    const std::size_t lf = headers.find('\n');
    const std::string_view line = headers.substr(0, lf);
    headers = lf == std::string_view::npos ? std::string_view() : headers.substr(lf + 1);
    if (line.empty()) continue;
    VUSK_TRY(take_line(r, line));
  }
  return r;
}

// Looks a packet up by hash through the URC "////<hash>" under the requester's identity; hash
// "Pxyz" becomes "////Pxyz".
Result<std::string> fetch_by_hash(repository::Repository& repo, std::string_view hash,
                                  const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, packet::URC::parse(fmt::format("////{}", hash)));
  return repo.get(urc, identity);
}

// Without a Data-Length nothing is checked; otherwise the length must equal the size of the data
// the packet will carry.
Result<void> check_length(const PacRequest& r, std::string_view data) {
  if (r.data_length && *r.data_length != data.size()) {
    return invalid_header("Data-Length mismatch");
  }
  return {};
}

// The Plex or Seal of a header request; `data` is the request's data.
Result<std::string> build_plex_or_seal(const PacRequest& r, PacketVariant variant,
                                       std::string_view data, const acl::Identity& identity,
                                       repository::Repository& repo) {
  // The referenced Plex is fetched first, so its data and fields can fill in whatever the request
  // leaves out.
  std::optional<packet::Packet> referenced;
  if (r.plex_ref) {
    VUSK_ASSIGN_OR_RETURN(std::string bytes, fetch_by_hash(repo, *r.plex_ref, identity));
    referenced = packet::Packet::from_trusted(std::move(bytes));
  }
  // blob_bytes owns the fetched Blob, and blob and chosen are views into it, so it must stay alive
  // while chosen is used.
  std::string blob_bytes;
  std::optional<packet::Packet> blob;
  // Data comes from the inline data first, then from the referenced Blob, then from the referenced
  // Plex. With none of these, the packet has empty data.
  std::string_view chosen = data;
  if (data.empty()) {
    if (r.blob_ref) {
      VUSK_ASSIGN_OR_RETURN(blob_bytes, fetch_by_hash(repo, *r.blob_ref, identity));
      blob = packet::Packet::from_trusted_view(blob_bytes);
      chosen = blob->data();
    } else if (referenced) {
      chosen = referenced->data();
    }
  }
  // Data-Length is checked against the chosen data, so it also constrains data taken over from a
  // reference.
  VUSK_TRY(check_length(r, chosen));

  std::string signing_key;
  if (variant == PacketVariant::Seal) {
    // Reached only for a Seal, whose variant was chosen because seal_by is set, so the dereference
    // holds.
    VUSK_ASSIGN_OR_RETURN(signing_key, resolve_signing_key(*r.seal_by, identity, repo));
  }
  // Wipe the key on every way out.
  struct Wipe {
    std::string& key;
    // Declared after signing_key, so it is destroyed first, while the key's buffer is still valid.
    ~Wipe() { std::fill(key.begin(), key.end(), '\0'); }
  } wipe{signing_key};

  // A Seal whose request names only a P. reference, Seal-By and perhaps Data-Length wraps the
  // referenced Plex bytes unchanged instead of rebuilding the Plex.
  if (variant == PacketVariant::Seal && referenced && !r.names_plex_field()) {
    return packet::wrap_plex_in_seal(referenced->bytes(), signing_key);
  }

  // Without a reference, old stays empty, so the defaults public, index, root and the current TAI
  // apply.
  packet::Unpacked old;
  if (referenced) old = referenced->unpack();
  // Each field takes the request's value first, then the referenced Plex's value, then the
  // default.
  const std::string_view group = r.group ? *r.group : old.group.value_or("public");
  const std::string_view app = r.app ? *r.app : old.app.value_or("index");
  const std::string_view location = r.location ? *r.location : old.location.value_or("root");
  std::string tai_text;
  if (r.tai) {
    tai_text = std::string(r.tai->text());
  } else if (old.tai) {
    tai_text = std::string(*old.tai);
  } else {
    tai_text = std::string(packet::Tai::now().text());
  }
  // The extras keep a fixed order: the request's headers before the mark, then the reference's
  // custom headers, then the request's headers after the mark.
  std::vector<packet::HeaderPair> extra = r.before_ref;
  if (referenced) {
    for (const packet::HeaderPair& h : old.custom_headers()) extra.push_back(h);
  }
  extra.insert(extra.end(), r.after_ref.begin(), r.after_ref.end());
  if (variant == PacketVariant::Plex) {
    return packet::create_plex(group, app, location, tai_text, extra, chosen);
  }
  return packet::create_seal(signing_key, group, app, location, tai_text, extra, chosen);
}

// Everything of ADD up to the bytes to store.
Result<std::string> build_packet(const auth::AuthenticatedIdentity& identity,
                                 std::string_view request_data, repository::Repository& repo) {
  // Request data that already reads as a packet is stored unchanged, with no header parsing.
  if (packet::read_packet_view(request_data)) return std::string(request_data);

  vusk::log::debug(*pac_log(), "PAC: creating from headers");
  if (vusk::log::enabled(*pac_log(), vusk::log::Level::Trace)) {
    // The logged text is passed through redacted_for_log and is built only when trace logging is
    // enabled.
    vusk::log::trace(*pac_log(), "PAC: {}", redacted_for_log(request_data));
  }
  std::string_view header_section = request_data;
  std::string_view data;
  // Without a headers/data split, the whole request counts as headers and data is empty.
  if (const auto split = packet::try_headers_data(request_data)) {
    header_section = split->headers;
    data = split->data;
  }
  // Only the header section must be valid UTF-8; the data may be any bytes.
  if (!is_valid_utf8(header_section)) return fail(utf8_error(header_section));
  VUSK_ASSIGN_OR_RETURN(const PacRequest r, parse_header_lines(header_section));

  // Seal-By takes precedence, then any Plex field, and otherwise the result is a Blob. A request
  // with only Data-Length builds a Blob.
  const PacketVariant variant = r.seal_by              ? PacketVariant::Seal
                                : r.names_plex_field() ? PacketVariant::Plex
                                                       : PacketVariant::Blob;
  vusk::log::debug(*pac_log(), "PAC packet variant {}", to_string(variant));

  // Checked this early only when inline data exists. Empty data is checked later, against whatever
  // data is finally chosen.
  if (r.data_length && !data.empty() && *r.data_length != data.size()) {
    return invalid_header("Data-Length mismatch");
  }
  // A Blob reference can only supply data when the request carries none.
  if (!data.empty() && r.blob_ref) {
    return invalid_header("🖧: B... cannot be combined with inline data");
  }
  if (variant == PacketVariant::Blob) {
    // For a Blob, "Data-Length: 0" with no data passes, and the packet is built from the inline
    // data alone.
    VUSK_TRY(check_length(r, data));
    return packet::create_blob(data);
  }
  return build_plex_or_seal(r, variant, data, identity.get(), repo);
}

bool is_ring1_anyone(const acl::Ring1& ring1) { return ring1.ring1_name == "anyone"; }

}  // namespace

// The return after the switch covers values outside the enum.
std::string_view to_string(PacketVariant variant) {
  switch (variant) {
    case PacketVariant::Blob:
      return "Blob";
    case PacketVariant::Plex:
      return "Plex";
    case PacketVariant::Seal:
      return "Seal";
  }
  return "Blob";
}

// Works line by line on a lossy UTF-8 copy and keeps the line endings. A Seal-By line keeps only
// the part of its value before the first blank, and a Secret-Key value becomes <redacted>;
// "Seal-By: V.abc &def" logs as "Seal-By: V.abc".
std::string redacted_for_log(std::string_view data) {
  const std::string text = lossy_utf8(data);
  std::string out;
  out.reserve(text.size());
  const std::string seal_by = fmt::format("{}{}", packet::kSealByName, kSeparator);
  const std::string secret = fmt::format("{}{}", kSecretKeyName, kSeparator);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    // A last line without an LF gets no ending, so the output's line structure matches the
    // input's.
    const std::string_view ending = lf == std::string_view::npos ? "" : "\n";
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

    if (line.starts_with(seal_by)) {
      // A key pair's signing key stands after the value's first blank.
      const std::string_view value = line.substr(seal_by.size());
      out.append(line.substr(0, seal_by.size() + value.substr(0, value.find(' ')).size()));
    } else if (line.starts_with(secret)) {
      out.append(secret).append("<redacted>");
    } else {
      out.append(line);
    }
    out.append(ending);
  }
  // A signing key in any other line (an extra header, the data) is hidden too.
  return redact_secrets(out);
}

Result<std::string> resolve_signing_key(std::string_view seal_by, const acl::Identity& identity,
                                        repository::Repository& repo) {
  // A value with a blank is "<left> <signing key>". The key must decode as a signing key ('&'),
  // and when left starts with "V." it must equal the verification key derived from that key. The
  // text after the blank is returned.
  const std::size_t blank = seal_by.find(' ');
  if (blank != std::string_view::npos) {
    const std::string_view left = seal_by.substr(0, blank);
    const std::string_view right = seal_by.substr(blank + 1);
    auto key = vsb3::t_b64a_h3_decode(right);
    if (!key) return fail("INVALID Seal-By secret key: {}", key.error().to_string());
    if (key->type != '&') return fail("Expected signing key (&...) got {}", key->type);
    if (left.size() >= 2 && left.starts_with("V.")) {
      auto derived = packet::get_verification_key(key->bytes);
      // The decoded bytes are zeroed before the derived key is compared, and again on the success
      // path.
      std::fill(key->bytes.begin(), key->bytes.end(), 0);
      if (!derived) return fail(derived.error().to_string());
      if (*derived != left) return fail("Signing key did not match provided {}", left);
    }
    std::fill(key->bytes.begin(), key->bytes.end(), 0);
    return std::string(right);
  }

  // Without a blank, the value names a key the server holds, which needs a Ring1 identity other
  // than "anyone".
  const acl::Ring1* ring1 = identity.get_if<acl::Ring1>();
  if (ring1 && is_ring1_anyone(*ring1)) {
    return fail(
        "UNAUTHORIZED Seal-By requires authenticated identity -- set VUSK_SIGNER or use "
        "--signer");
  }
  if (!ring1) return fail("Seal-By: {} requires Ring1 identity", redact_secrets(seal_by));

  std::string verification_key;
  // "latest" and "oldest" pick among the Seals at the ring1's keys address; ring1 "team" is looked
  // up under "//repo/admin/ring1/team/keys/|/seal/".
  if (seal_by == "latest" || seal_by == "oldest") {
    const std::string address =
        fmt::format("//repo/admin/ring1/{}/keys/|/seal/", ring1->ring1_name);
    VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> found,
                          seal_by == "latest" ? find_latest_at_coordinate(repo, address)
                                              : find_oldest_at_coordinate(repo, address));
    if (!found) return fail("No keys found at {}", address);
    verification_key = *found;
  } else {
    // Any other value must itself be a valid verification key.
    auto valid = packet::validate_verifying_key(seal_by);
    if (!valid) return fail("INVALID Seal-By: {}", valid.error().message());
    verification_key = std::string(seal_by);
  }
  // The signing key is looked up among the ring1's stored keys by that verification key.
  return keys::ring1_signing_key(repo, ring1->ring1_name, verification_key);
}

// Builds the packet, stores it, and replies with its hashes. Both build and store failures fall
// back to INTERNAL.
CommandResult<std::string> handle_pac(const auth::AuthenticatedIdentity& identity,
                                      request::ParsedRequest request,
                                      repository::Repository& repo) {
  auto built = build_packet(identity, request.data(), repo);
  if (!built) return Unexpected(CommandError::from_repo_error(built.error(), wire::kInternal));
  auto stored = repo.store(*built, identity.get());
  if (!stored) return Unexpected(CommandError::from_repo_error(stored.error(), wire::kInternal));
  // A view over built, which stays alive until the end of the function, so the view remains valid
  // for the hash calls.
  const packet::Packet packet = packet::Packet::from_trusted_view(*built);
  vusk::log::info(*pac_log(), "Stored packet {}", packet.pkt_hash());
  return packet.hashes();
}

}  // namespace vusk::vuskd::commands::pac
