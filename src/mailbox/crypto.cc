/*
 * Turns a device's secret into the keys of its mailbox, and seals and opens the envelopes stored
 * there with libsodium. Derive hashes the normalised secret to a master and takes ID, token and
 * key from it. SealNew makes a head with a fresh nonce and passes it to Seal, which encrypts with
 * XChaCha20-Poly1305; the head stays readable but is covered by the tag. Open reverses this.
 */
#include "orvanta/mailbox/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace orvanta::mailbox {
namespace {

constexpr std::uint8_t kMagic[] = {'T', 'R', 'V', 'X'};
// 32 random bytes are 256 bits; at five bits a character that takes 52, the last one holding a
// single bit.
constexpr std::size_t kSecretLen = 52;
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// May be called repeatedly: sodium_init returns 1, not an error, when it has already run.
Status InitSodium() {
  if (sodium_init() < 0) return Fail("mailboxcrypto: the random source cannot be used");
  return {};
}

std::string Base32NoPadding(ByteView bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits fall off the top of the buffer unharmed, as at most 12 are still needed.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  // Fills the last character with zero bits: the single byte 0xFF gives "7" and then, from its
  // three remaining bits, "4".
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 0x1f];
  return out;
}

bool IsBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// The master is the hash key and the label the message, so each label yields a separate value.
// Changing a label changes the keys of existing mailboxes.
template <std::size_t N>
std::array<std::uint8_t, N> KeyedHash(const std::array<std::uint8_t, 32>& master, std::string_view label) {
  std::array<std::uint8_t, N> out{};
  crypto_generichash(out.data(), N, reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                     master.data(), master.size());
  return out;
}

// Lowest byte first, whatever the machine's own order: 0x0102 in two bytes becomes 02 01.
void PutLE(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLE(const std::uint8_t* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The header fields as they stand, or nothing when the bytes are no envelope.
std::optional<Head> ReadHead(ByteView env) {
  // The size check also keeps Open's subtraction of head and tag from wrapping around.
  if (env.size() < kHeadSize + kTagSize || !std::equal(std::begin(kMagic), std::end(kMagic), env.begin())) {
    return std::nullopt;
  }
  Head h;
  h.Version = env[4];
  h.Kind = env[5];
  h.Created = GetLE(&env[8], 4);
  h.Meters = static_cast<std::uint16_t>(GetLE(&env[12], 2));
  std::copy(env.begin() + 16, env.begin() + 40, h.Nonce.begin());
  return h;
}

}  // namespace

std::array<std::uint8_t, kHeadSize> Head::Bytes() const {
  // Starts as zeros, so bytes 6, 7, 14 and 15, which hold no field, are written as 0.
  std::array<std::uint8_t, kHeadSize> b{};
  std::copy(std::begin(kMagic), std::end(kMagic), b.begin());
  b[4] = Version;
  b[5] = Kind;
  PutLE(&b[8], Created, 4);
  PutLE(&b[12], Meters, 2);
  std::copy(Nonce.begin(), Nonce.end(), b.begin() + 16);
  return b;
}

Result<std::string> NewSecret() {
  if (auto ok = InitSodium(); !ok) return Fail(ok.error());
  std::array<std::uint8_t, 32> random{};
  randombytes_buf(random.data(), random.size());
  return Base32NoPadding(random);
}

Result<std::string> Normalize(std::string_view secret) {
  std::string out;
  for (char c : secret) {
    // Lets a secret be typed in the blocks that Group shows, or with hyphens; "ab-cd" counts as
    // "ABCD".
    if (c == ' ' || c == '\t' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (out.size() != kSecretLen || !std::all_of(out.begin(), out.end(), IsBase32)) {
    return Fail(ErrSecret);
  }
  return out;
}

std::string Group(std::string_view secret) {
  std::string out;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += secret[i];
  }
  return out;
}

Result<Keys> Derive(std::string_view secret) {
  // Normalised first, so that each accepted spelling of a secret leads to the same keys.
  auto normal = Normalize(secret);
  if (!normal) return Fail(normal.error());
  if (auto ok = InitSodium(); !ok) return Fail(ok.error());
  std::array<std::uint8_t, 32> master{};
  crypto_generichash(master.data(), master.size(), reinterpret_cast<const unsigned char*>(normal->data()),
                     normal->size(), nullptr, 0);
  Keys keys;
  keys.ID = KeyedHash<16>(master, "trelvik/mailbox/id/v1");
  keys.Token = KeyedHash<32>(master, "trelvik/mailbox/token/v1");
  keys.Key = KeyedHash<32>(master, "trelvik/mailbox/key/v1");
  // sodium_memzero is used because a compiler may drop an ordinary fill of memory no longer read.
  sodium_memzero(master.data(), master.size());
  return keys;
}

// Needs no key and does not check the tag, so the fields are only what the envelope claims.
Result<Head> ParseHead(ByteView env) {
  auto h = ReadHead(env);
  if (!h) return Fail(ErrFormat);
  if (h->Version != 1) return Fail(ErrNewer);
  return *h;
}

// The caller supplies the nonce, which must not repeat under the same key; SealNew draws a random
// one.
orvanta::Bytes Seal(const Key& key, Head h, ByteView plain) {
  if (h.Version == 0) h.Version = 1;
  const auto head = h.Bytes();
  orvanta::Bytes env(kHeadSize + plain.size() + kTagSize);
  std::copy(head.begin(), head.end(), env.begin());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + kHeadSize, &written, plain.data(), plain.size(),
                                             head.data(), head.size(), nullptr, h.Nonce.data(),
                                             key.data());
  return env;
}

Result<orvanta::Bytes> SealNew(const Key& key, Kind kind, std::uint32_t created, std::uint16_t meters,
                               ByteView plain) {
  if (auto ok = InitSodium(); !ok) return Fail(ok.error());
  Head h{1, kind, created, meters, {}};
  randombytes_buf(h.Nonce.data(), h.Nonce.size());
  return Seal(key, h, plain);
}

Result<Opened> Open(const Key& key, ByteView env, Head* head) {
  auto h = ReadHead(env);
  if (!h) return Fail(ErrFormat);
  // Filled before the version and tag are checked, so the caller gets it even when opening then
  // fails.
  if (head != nullptr) *head = *h;
  if (h->Version != 1) return Fail(ErrNewer);
  orvanta::Bytes plain(env.size() - kHeadSize - kTagSize);
  unsigned long long written = 0;
  // The head is checked as the bytes received, so a change in its unused bytes fails too.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, env.data() + kHeadSize,
                                                 env.size() - kHeadSize, env.data(), kHeadSize,
                                                 h->Nonce.data(), key.data()) != 0) {
    return Fail(ErrAuth);
  }
  return Opened{std::move(plain), *h};
}

}  // namespace orvanta::mailbox
