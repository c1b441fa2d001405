/*
 * Known-answer and edge-case tests for QUIB's key primitives: the packet AEAD and its nonce, the
 * four-byte header mask, the Retry tag, the token AEAD, the reset HMAC and Initial key derivation.
 * The vectors come from RFC 9001 A.5 and RFC 8439. Where QUIB's header rule masks more bytes than
 * the RFC, the expected bytes differ from the RFC's.
 */
#include "vusk/quib/keys.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "vusk/quib/initial.hpp"

namespace vusk::quib {
namespace {

using test::array_of;
using test::hex;
using test::unhex;

// RFC 9001 A.5 (ChaCha20 short header), protected by QUIB's rule that all
// four bytes at the packet-number offset are masked.
constexpr std::string_view kA5Key = "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8";
constexpr std::string_view kA5Iv = "e0459b3474bdd0e44a41c144";
constexpr std::string_view kA5Hp = "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4";
constexpr std::uint64_t kA5Pn = 654360564;

TEST(PacketProtection, RfcChachaShortHeaderUnderQuibRules) {
  const VuskPacketKey packet(array_of<Bytes32>(kA5Key), array_of<Iv>(kA5Iv));
  const VuskHeaderKey header(array_of<Bytes32>(kA5Hp));
  // 0x42 sets a three-byte packet number (00bff4) at offset 1, so the mask also covers payload
  // byte 4. Sixteen bytes are added for the tag.
  auto buf = unhex("4200bff401");
  buf.resize(buf.size() + 16);
  // The 4 is the header length, which becomes the associated data.
  ASSERT_TRUE(packet.encrypt(kA5Pn, buf, 4));
  ASSERT_TRUE(header.encrypt(1, buf));
  EXPECT_EQ(hex(buf), "4cfe4189665e5cd55c41f69080575d7999c25a5bfb");

  ASSERT_TRUE(header.decrypt(1, buf));
  // The header is back, but byte 4 is still the sealed payload byte; only packet.decrypt restores
  // it.
  EXPECT_EQ(hex(std::span(buf).first(5)), "4200bff465");
  auto opened = packet.decrypt(kA5Pn, std::span(buf).first(4), std::span(buf).subspan(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, 1u);
  EXPECT_EQ(buf[4], 0x01);
}

TEST(PacketProtection, MaskKnownAnswers) {
  struct Case {
    const char* name;
    std::string_view key;
    std::string_view sample;
    std::string_view mask;
  };
  // The sample is a little-endian block counter followed by a 12-byte nonce. last_counter puts the
  // counter at its maximum, and rfc8439_block reuses RFC 8439's block-function inputs, so its mask
  // is the first five keystream bytes.
  const Case cases[] = {
      {"rfc9001_a5", kA5Hp, "5e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03"},
      {"last_counter", kA5Hp, "ffffffff111111111111111111111111", "a09da693d4"},
      {"rfc8439_block", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "01000000000000090000004a00000000", "10f1e7e4d1"},
  };
  for (const Case& c : cases) {
    const VuskHeaderKey key(array_of<Bytes32>(c.key));
    const auto sample = unhex(c.sample);
    EXPECT_EQ(hex(key.mask(sample.data())), c.mask) << c.name;
  }
}

TEST(PacketProtection, Rfc8439AeadVector) {
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const VuskPacketKey key(array_of<Bytes32>("808182838485868788898a8b8c8d8e8f"
                                            "909192939495969798999a9b9c9d9e9f"),
                          array_of<Iv>("070000004041424344454647"));
  // Twelve bytes of associated data, then the plaintext, then room for the tag. With packet number
  // 0 the nonce is the IV itself.
  auto buf = unhex("50515253c0c1c2c3c4c5c6c7");
  buf.insert(buf.end(), plain.begin(), plain.end());
  buf.resize(buf.size() + 16);
  ASSERT_TRUE(key.encrypt(0, buf, 12));
  EXPECT_EQ(hex(std::span(buf).subspan(12)),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(PacketProtection, NonceFromPacketNumber) {
  const VuskPacketKey key(Bytes32{}, array_of<Iv>(kA5Iv));
  EXPECT_EQ(hex(key.nonce(0)), kA5Iv);
  EXPECT_EQ(hex(key.nonce(1)), "e0459b3474bdd0e44a41c145");
  // kA5Pn is 0x2700bff4. XORed into the IV's last four bytes 4a41c144 it gives 6d417eb0.
  EXPECT_EQ(hex(key.nonce(kA5Pn)), "e0459b3474bdd0e46d417eb0");
}

TEST(PacketProtection, DecryptFailuresLeaveLengthAndRefuse) {
  const VuskPacketKey key(array_of<Bytes32>(kA5Key), array_of<Iv>(kA5Iv));
  auto buf = unhex("4200bff401");
  buf.resize(buf.size() + 16);
  ASSERT_TRUE(key.encrypt(7, buf, 4));
  // Packet number 8 gives a different nonce from the 7 it was sealed under.
  EXPECT_FALSE(key.decrypt(8, std::span(buf).first(4), std::span(buf).subspan(4)));
  auto short_payload = unhex("00112233445566778899aabbccddee");
  EXPECT_FALSE(key.decrypt(7, {}, short_payload));
  std::vector<std::uint8_t> too_small(4 + 15);
  // 4 + 15 bytes cannot hold a header plus a 16-byte tag.
  EXPECT_FALSE(key.encrypt(0, too_small, 4));
}

TEST(HeaderProtection, OneBytePacketNumberMasksFourBytes) {
  const VuskHeaderKey key(array_of<Bytes32>(kA5Hp));
  // 0x40 gives a one-byte packet number (07), so bytes 1..4 are masked. The sample starts at
  // offset 5, the packet-number offset plus four.
  auto buf = unhex("40" "07" "aabbcc" "00112233445566778899aabbccddeeff");
  const auto original = buf;
  const auto mask = key.mask(buf.data() + 5);
  ASSERT_TRUE(key.encrypt(1, buf));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(buf[1 + i], original[1 + i] ^ mask[1 + i]);
  EXPECT_EQ(buf[0], original[0] ^ (mask[0] & 0x1f));
  ASSERT_TRUE(key.decrypt(1, buf));
  EXPECT_EQ(buf, original);
  std::vector<std::uint8_t> too_short(1 + 19);
  // 20 bytes are too short for a sample ending at 1 + 4 + 16 = 21.
  EXPECT_FALSE(key.encrypt(1, too_short));
}

TEST(HeaderProtection, LongHeaderKeepsHighNibble) {
  const VuskHeaderKey key(array_of<Bytes32>(kA5Hp));
  std::vector<std::uint8_t> buf(24, 0);
  buf[0] = 0xc3;
  ASSERT_TRUE(key.encrypt(1, buf));
  // Long headers mask only the low four bits of the first byte, so 0xc3 keeps 0xc.
  EXPECT_EQ(buf[0] & 0xf0, 0xc0);
}

TEST(Retry, TagCoversEveryByte) {
  const auto odcid = unhex("8394c8f03e515708");
  const auto packet = unhex("ff000000010008f067a5502a4262b5746f6b656e");
  const RetryTag tag = retry_tag(odcid, packet);
  // is_valid_retry takes the first five bytes as the header and expects the tag as the last 16
  // bytes of the payload.
  std::vector<std::uint8_t> payload(packet.begin() + 5, packet.end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  const ByteSpan header = std::span(packet).first(5);
  EXPECT_TRUE(is_valid_retry(odcid, header, payload));

  for (std::size_t i = 0; i < odcid.size(); ++i) {
    auto other = odcid;
    other[i] ^= 1;
    EXPECT_NE(retry_tag(other, packet), tag) << "odcid byte " << i;
  }
  auto longer = odcid;
  longer.push_back(0);
  EXPECT_NE(retry_tag(longer, packet), tag);
  auto bad = payload;
  bad.back() ^= 1;
  EXPECT_FALSE(is_valid_retry(odcid, header, bad));
  // Fifteen bytes cannot even hold a tag.
  EXPECT_FALSE(is_valid_retry(odcid, header, std::span(tag).first(15)));
}

TEST(Retry, EmptyBodyIsTaggedOverHeaderAlone) {
  const auto odcid = unhex("0102");
  const auto header = unhex("f0000000010000");
  const RetryTag tag = retry_tag(odcid, header);
  // With no body the payload is just the tag.
  EXPECT_TRUE(is_valid_retry(odcid, header, tag));
}

TEST(TokenKeys, OpenEdges) {
  const VuskHandshakeTokenKey master(Bytes32{1});
  const auto random = unhex("0011223344");
  const VuskAeadKey key = master.aead_from_hkdf(random);
  const auto aad = unhex("7f000001");

  std::string empty;
  // Sealing empty data leaves only the 16-byte tag, and opening it gives empty data back.
  ASSERT_TRUE(key.seal(empty, aad));
  EXPECT_EQ(empty.size(), 16u);
  std::string tag_only = empty;
  ASSERT_TRUE(key.open(tag_only, aad));
  EXPECT_TRUE(tag_only.empty());

  std::string fifteen = empty.substr(1);
  EXPECT_FALSE(key.open(fifteen, aad));
  EXPECT_EQ(fifteen.size(), 15u);

  std::string data = "original dcid";
  ASSERT_TRUE(key.seal(data, aad));
  std::string wrong_aad = data;
  EXPECT_FALSE(key.open(wrong_aad, unhex("7f000002")));
  // A failed open leaves the input unchanged.
  EXPECT_EQ(wrong_aad, data);
  std::string other_key = data;
  // Changing the last random byte derives a different key.
  EXPECT_FALSE(master.aead_from_hkdf(unhex("0011223345")).open(other_key, aad));
  ASSERT_TRUE(key.open(data, aad));
  EXPECT_EQ(data, "original dcid");
}

TEST(ResetKey, VerifyNeedsExactly32Bytes) {
  const VuskHmacKey key(Bytes32{9});
  const auto cid = unhex("0a0b0c0d");
  std::array<std::uint8_t, 33> sig{};
  key.sign(cid, std::span(sig).first(32));
  EXPECT_TRUE(key.verify(cid, std::span(sig).first(32)));
  // Only exactly 32 bytes verify; 33, 31, or a flipped bit fail.
  EXPECT_FALSE(key.verify(cid, sig));
  EXPECT_FALSE(key.verify(cid, std::span(sig).first(31)));
  sig[31] ^= 1;
  EXPECT_FALSE(key.verify(cid, std::span(sig).first(32)));
  const ResetToken token = key.reset_token(cid);
  // The reset token is the first 16 bytes of the signature over the connection id.
  EXPECT_EQ(hex(token), hex(std::span(sig).first(16)));
}

TEST(InitialKeys, SidesMirrorEachOther) {
  const auto dcid = unhex("8394c8f03e515708");
  const Keys client = initial_keys(dcid, Side::Client);
  const Keys server = initial_keys(dcid, Side::Server);
  // One side's local keys are the other side's remote keys. Changing one dcid byte changes every
  // key.
  EXPECT_EQ(client.packet.local.key(), server.packet.remote.key());
  EXPECT_EQ(client.packet.local.iv(), server.packet.remote.iv());
  EXPECT_EQ(client.header.local.key(), server.header.remote.key());
  EXPECT_EQ(client.packet.remote.key(), server.packet.local.key());
  EXPECT_NE(client.packet.local.key(), client.packet.remote.key());
  const LevelPieces pieces = initial_pieces(dcid);
  EXPECT_EQ(pieces.client_iv, client.packet.local.iv());
  EXPECT_NE(initial_keys(unhex("8394c8f03e515709"), Side::Client).packet.local.key(),
            client.packet.local.key());
}

}  // namespace
}  // namespace vusk::quib
