/*
 * Issues and checks stateless retry tokens. A token is random bytes followed by a sealed record of
 * the original destination connection id and the issue time. The record is sealed with the client
 * address as associated data, under a key derived from those random bytes.
 */
#include "vusk/quib/retry_token.hpp"

#include "chacha.hpp"

namespace vusk::quib {

std::string issue_retry_token(const VuskHandshakeTokenKey& key, ByteSpan original_dcid,
                              ByteSpan address, std::uint64_t now_ns) {
  std::array<std::uint8_t, kTokenRandomLen> random;
  detail::random_bytes(random);
  std::string sealed;
  // Plaintext layout: one length byte, the id, then the issue time as 8 big-endian bytes. An
  // 8-byte id gives 17 bytes before the tag.
  sealed.push_back(static_cast<char>(original_dcid.size()));
  sealed.append(as_chars(original_dcid));
  for (int i = 7; i >= 0; --i) sealed.push_back(static_cast<char>(now_ns >> (8 * i)));
  (void)key.aead_from_hkdf(random).seal(sealed, address);
  return std::string(as_chars(random)) + sealed;
}

std::optional<std::string> check_retry_token(const VuskHandshakeTokenKey& key, ByteSpan token,
                                             ByteSpan address, std::uint64_t now_ns,
                                             std::uint64_t lifetime_ns) {
  // The smallest valid token is the random bytes, an empty id, the time and a tag. The check
  // rejects a different address, a length byte that disagrees with the opened size, an id over 20
  // bytes, an issue time after now, or an age over lifetime_ns. Otherwise it returns the original
  // id.
  if (token.size() < kTokenRandomLen + 1 + 8 + kTagLen) return std::nullopt;
  std::string sealed(as_chars(token.subspan(kTokenRandomLen)));
  if (!key.aead_from_hkdf(token.first(kTokenRandomLen)).open(sealed, address)) return std::nullopt;
  const std::size_t dcid_len = static_cast<std::uint8_t>(sealed[0]);
  if (sealed.size() != 1 + dcid_len + 8 || dcid_len > 20) return std::nullopt;
  std::uint64_t issued = 0;
  for (std::size_t i = 0; i < 8; ++i)
    issued = (issued << 8) | static_cast<std::uint8_t>(sealed[1 + dcid_len + i]);
  if (issued > now_ns || now_ns - issued > lifetime_ns) return std::nullopt;
  return sealed.substr(1, dcid_len);
}

}  // namespace vusk::quib
