/*
 * Pins the mailbox crypto down from two sides. Fixed known answers check libsodium's two
 * primitives, the key derivation and the envelope layout byte for byte, so a change that still
 * agrees with itself but breaks stored data shows up. Round trips then take a secret through
 * Normalize and Derive to a key, and a header with content through Seal or SealNew to Open or
 * ParseHead. The refusal tests change one thing at a time and check which error comes back, since
 * callers tell the cases apart by it. No state is shared between the tests.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "orvanta/mailbox/crypto.h"

namespace orvanta::mailbox {
namespace {

// 52 characters from A to Z and 2 to 7: 26 + 6 + 20. The refused forms further down are built from
// it by cutting or swapping one character.
constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";

// For valid secrets only: value() is taken without a check, so refusals are tested on Derive
// itself.
Key KeyOf(std::string_view secret) { return Derive(secret).value().Key; }

Bytes B(std::string_view hex) { return HexDecode(hex).value(); }

// RFC 7693 appendix A and the BLAKE2 reference known answers: the digest
// length is a parameter of the hash, as the key derivation needs it.
TEST(Blake2b, PublishedVectors) {
  // sodium_init returns 1 when the library was already set up and -1 on failure, so at least 0 is
  // the test for success.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 64> out{};
  const std::string abc = "abc";
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(abc.data()), abc.size(),
                     nullptr, 0);
  EXPECT_EQ(HexEncode(out),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
  // Second vector: an empty message under the 64-byte key 00, 01, up to 3f.
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  crypto_generichash(out.data(), out.size(), nullptr, 0, key.data(), key.size());
  EXPECT_EQ(HexEncode(out),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2f"
            "f4233499391653df7aefcbc13fc51568");
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftVector) {
  ASSERT_GE(sodium_init(), 0);
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const Bytes aad = B("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = B("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = B("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The 16 extra bytes hold the Poly1305 tag, which the combined mode appends to the ciphertext:
  // 114 bytes of text give 130.
  Bytes sealed(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  EXPECT_EQ(HexEncode(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
}

// Known answers from an independent BLAKE2b (Python's hashlib): the
// collector derives the same values, so they must never change.
TEST(Derive, KnownAnswer) {
  Keys keys = Derive(kSecret).value();
  EXPECT_EQ(keys.IDHex(), "f3d8dea99686b50fa35a4c7e758c5508");
  EXPECT_EQ(keys.TokenHex(), "9493b7f531a6e18ca626a2db9b4bc6824462294718864486cba7eb8c6b74800e");
  EXPECT_EQ(HexEncode(keys.Key), "dacefb2b3977462e35748904420703f8476697fa5afc582b1710b31a10ecad64");
}

// Sealed outside the program with libsodium through PyNaCl
// (tests/vectors/known_answers.py): kind 2, time 0x01020304 and meter count
// 0x0506 little-endian at offsets 8 and 12, nonce 00..17, the 40 header
// bytes as associated data.
TEST(Envelope, KnownAnswer) {
  // In the expected hex the header reads: TRVX, version 01, kind 02, two zero bytes, 04030201 for
  // the time, 0605 for the count, two zero bytes, then the 24 nonce bytes. That makes 40, and the
  // 5 letters with their tag add 21.
  Head h{1, KindConfig, 0x01020304, 0x0506, {}};
  for (std::size_t i = 0; i < h.Nonce.size(); ++i) h.Nonce[i] = static_cast<std::uint8_t>(i);
  const std::string expected =
      "54525658010200000403020106050000000102030405060708090a0b0c0d0e0f1011121314151617"
      "6d3ce9edb5829fec1e3a7b0159b1c3a59b5088e43e";
  const Bytes hallo{'H', 'a', 'l', 'l', 'o'};
  EXPECT_EQ(HexEncode(Seal(KeyOf(kSecret), h, hallo)), expected);
  auto opened = Open(KeyOf(kSecret), B(expected));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Plain, hallo);
  EXPECT_EQ(opened->Head.Created, 0x01020304u);
  EXPECT_EQ(opened->Head.Meters, 0x0506);
}

TEST(Secret, NormalizeAcceptsTypedFormsOnly) {
  // Lower case, spaces, a hyphen and a tab are all accepted and lead to the same keys as the plain
  // form.
  const std::string typed = "abcd efgh-ijkl\tmnop qrst uvwx yz23 4567 abcd efgh ijkl mnop qrst";
  EXPECT_EQ(Normalize(typed).value(), kSecret);
  EXPECT_EQ(Derive(typed)->TokenHex(), Derive(kSecret)->TokenHex());
  const std::string s(kSecret);
  // The forms ending in 8, 1 and _ keep the length of 52, so the character alone is the cause. The
  // newline replaces one character: dropped as a separator it would leave 51, kept it is outside
  // the alphabet, so it is refused either way.
  for (const std::string& bad : {s.substr(1), s + "A", s.substr(1) + "8", s.substr(1) + "1",
                                 s.substr(0, 26) + "\n" + s.substr(27), s.substr(1) + "_", std::string()}) {
    auto n = Normalize(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_TRUE(n.error().Is(ErrSecret));
    EXPECT_TRUE(Derive(bad).error().Is(ErrSecret));
  }
}

TEST(Secret, NewSecretsAreValidAndDiffer) {
  auto a = NewSecret().value();
  auto b = NewSecret().value();
  EXPECT_EQ(a.size(), 52u);
  EXPECT_NE(a, b);
  // A new secret is already in normal form, so normalizing it changes nothing.
  EXPECT_EQ(Normalize(a).value(), a);
  EXPECT_EQ(Derive(a)->IDHex().size(), 32u);
  EXPECT_EQ(Derive(a)->TokenHex().size(), 64u);
}

TEST(Secret, Group) {
  EXPECT_EQ(Group(kSecret), "ABCD EFGH IJKL MNOP QRST UVWX YZ23 4567 ABCD EFGH IJKL MNOP QRST");
  EXPECT_EQ(Group(""), "");
  // A last group shorter than four stays as it is, with no space after it.
  EXPECT_EQ(Group("ABCDEF"), "ABCD EF");
}

TEST(Envelope, SealAndOpen) {
  const Key key = KeyOf(kSecret);
  const Bytes plain{1, 2, 3, 4};
  Head h{0, KindConfig, 1700000000, 7, {}};
  h.Nonce.fill(9);
  Bytes env = Seal(key, h, plain);
  // 40 bytes of header, 4 of content and 16 of tag.
  ASSERT_EQ(env.size(), 40u + 4 + 16);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "TRVX");
  EXPECT_EQ(env[4], 1);  // version 0 became 1
  EXPECT_EQ(env[5], KindConfig);
  auto opened = Open(key, env);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Plain, plain);
  EXPECT_EQ(opened->Head.Created, 1700000000u);
  EXPECT_EQ(opened->Head.Meters, 7);
  EXPECT_EQ(ParseHead(env)->Kind, KindConfig);

  // Empty content is valid and gives the smallest envelope, 40 + 16 bytes. Sealing the same input
  // again must differ, because SealNew takes a fresh nonce each time.
  Bytes empty = SealNew(key, KindData, 1, 0, {}).value();
  EXPECT_EQ(empty.size(), 56u);
  EXPECT_TRUE(Open(key, empty)->Plain.empty());
  Bytes again = SealNew(key, KindData, 1, 0, {}).value();
  EXPECT_NE(empty, again);
  EXPECT_TRUE(Open(key, again));
}

TEST(Envelope, EveryAlteredByteIsRefused) {
  const Key key = KeyOf(kSecret);
  const Bytes env = SealNew(key, KindData, 5, 2, Bytes{10, 20, 30}).value();
  for (std::size_t i = 0; i < env.size(); ++i) {
    Bytes altered = env;
    altered[i] ^= 0x01;
    auto opened = Open(key, altered);
    ASSERT_FALSE(opened) << "byte " << i;
    // Flipping the lowest bit turns version 1 into 0, which is reported as a version problem. From
    // byte 5 on, kind, time, count, nonce, ciphertext and tag are all covered by the
    // authentication.
    const Error& want = i < 4 ? ErrFormat : i == 4 ? ErrNewer : ErrAuth;
    EXPECT_TRUE(opened.error().Is(want)) << "byte " << i << ": " << opened.error().Text();
  }
}

TEST(Envelope, Refusals) {
  const Key key = KeyOf(kSecret);
  const Bytes env = SealNew(key, KindData, 5, 2, Bytes{10}).value();
  // 55 bytes, one below the smallest envelope, so it fails on length before any key matters.
  Bytes shortEnv = SealNew(key, KindData, 5, 2, {}).value();
  shortEnv.pop_back();
  EXPECT_EQ(Open(key, shortEnv).error().Text(), "mailboxcrypto: not an envelope");
  EXPECT_TRUE(ParseHead(shortEnv).error().Is(ErrFormat));
  // Version 0 is refused just as 2 is. The header is still filled in on this refusal, so a caller
  // can read the version and the meter count.
  for (std::uint8_t version : {0, 2}) {
    Bytes newer = env;
    newer[4] = version;
    Head head;
    auto opened = Open(key, newer, &head);
    EXPECT_EQ(opened.error().Text(), "mailboxcrypto: envelope of a later version");
    EXPECT_EQ(head.Version, version);
    EXPECT_EQ(head.Meters, 2);
    EXPECT_TRUE(ParseHead(newer).error().Is(ErrNewer));
  }
  const Key other = KeyOf(std::string(51, 'A') + "B");
  EXPECT_EQ(Open(other, env).error().Text(), "mailboxcrypto: envelope sealed with another key, or altered");
}

}  // namespace
}  // namespace orvanta::mailbox
