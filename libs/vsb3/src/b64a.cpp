/*
 * Converts between bytes and the b64a alphabet. Encoding packs each three bytes into a 24-bit
 * value and emits four six-bit characters, with a shorter tail of two or three characters.
 * Decoding looks up each character in a table and adds it to a bit accumulator, emitting a byte
 * whenever eight bits are pending. It then checks that the last character's unused filler bits are
 * zero, so each byte string has one text.
 */
#include "vusk/vsb3/b64a.hpp"

#include <array>

namespace vusk::vsb3 {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
static_assert(kAlphabet.size() == 64);

constexpr std::uint8_t kInvalid = 255;

// Inverse of the alphabet over all 256 byte values; bytes of 0x80 and above
// are invalid like any other character outside the alphabet.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Vsb3Error size_error(const char* message) { return Vsb3Error::invalid_input_size(message); }

}  // namespace

Vsb3Result<std::size_t> b64a_encode_into(ByteSpan bytes, std::span<char> out) {
  const std::size_t n = bytes.size();
  // Empty input writes nothing and succeeds even with an empty buffer.
  if (n == 0) return std::size_t{0};
  const std::size_t needed = b64a_encoded_size(n);
  if (out.size() < needed) return Unexpected(size_error("output buffer too small"));

  const std::uint8_t* in = bytes.data();
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Example: bytes 0x01 0x02 0x03 give v = 0x010203, whose six-bit groups 0, 16, 8, 3 are the
    // characters 0, G, 8, 3.
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // Two or four bits are left over; they are padded with zero bits below.
  if (n - i == 1) {
    // One leftover byte gives its top six bits, then its low two bits followed by four zero filler
    // bits.
    const std::uint32_t v = in[i];
    *o++ = kAlphabet[v >> 2];
    *o++ = kAlphabet[(v & 3) << 4];
  } else if (n - i == 2) {
    // Two leftover bytes make sixteen bits: two full groups, then four bits followed by two zero
    // filler bits.
    const std::uint32_t v = std::uint32_t{in[i]} << 8 | in[i + 1];
    *o++ = kAlphabet[v >> 10];
    *o++ = kAlphabet[(v >> 4) & 63];
    *o++ = kAlphabet[(v & 15) << 2];
  }
  return needed;
}

std::string b64a_encode(ByteSpan bytes) {
  std::string text(b64a_encoded_size(bytes.size()), '\0');
  // The buffer has exactly the needed size, so this cannot fail.
  (void)b64a_encode_into(bytes, text);
  return text;
}

Vsb3Result<std::size_t> b64a_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  const std::size_t length = text.size();
  if (length == 0) return std::size_t{0};
  // A remainder of one character holds only six bits, too few for a byte; remainders of 2 and 3
  // carry 12 and 18 bits, giving one and two bytes.
  if (length % 4 == 1) return Unexpected(size_error("Invalid B64A length"));
  const std::size_t produced = b64a_decoded_size(length);
  if (out.size() < produced) return Unexpected(size_error("output buffer too small"));

  std::uint32_t acc = 0;
  int bits = 0;
  std::uint8_t* o = out.data();
  std::uint8_t last = 0;
  for (const char c : text) {
    last = kDecode[static_cast<std::uint8_t>(c)];
    if (last == kInvalid) return Unexpected(size_error("Invalid B64A character"));
    acc = (acc << 6) | last;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(acc >> bits);
      // Keeps only the bits not yet emitted, so acc never holds more than 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // Example: length 2 gives 12 bits; 8 form the byte, and the last character's low four bits are
  // filler that must be zero.
  if (length % 4 == 2 && (last & 15) != 0)
    return Unexpected(size_error("Non-canonical B64A: low 4 bits not zero"));
  if (length % 4 == 3 && (last & 3) != 0)
    return Unexpected(size_error("Non-canonical B64A: low 2 bits not zero"));
  return produced;
}

Vsb3Result<std::string> b64a_decode(std::string_view text) {
  // Sized from the length alone; b64a_decode_into rejects a bad length before writing.
  std::string bytes(b64a_decoded_size(text.size()), '\0');
  auto written = b64a_decode_into(
      text, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!written) return Unexpected(std::move(written).error());
  return bytes;
}

}  // namespace vusk::vsb3
