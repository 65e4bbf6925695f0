/*
 * These tests cover the encrypted master data file from key derivation to decoded content. One
 * checks the Argon2 library alone against a published vector; the others write bytes to a
 * temporary directory and open them with Load. Files sealed by the project's own tool prove the
 * round trip and the failure cases, while a file made elsewhere pins the format, which a sealer
 * and loader changed together would not reveal.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "seal.h"

namespace orvanta::masterdata {
namespace {

// RFC 9106 section 5.3: Argon2id with secret and associated data, 4 lanes.
TEST(Argon2id, RFC9106Vector) {
  std::array<std::uint8_t, 32> password, out{};
  std::array<std::uint8_t, 16> salt;
  std::array<std::uint8_t, 8> secret;
  std::array<std::uint8_t, 12> ad;
  password.fill(1);
  salt.fill(2);
  secret.fill(3);
  ad.fill(4);
  // Zero initialisation matters: it leaves the allocation callbacks null, so the library uses its
  // own memory functions, and clears the flags.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  ctx.pwd = password.data();
  ctx.pwdlen = password.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.secret = secret.data();
  ctx.secretlen = secret.size();
  ctx.ad = ad.data();
  ctx.adlen = ad.size();
  ctx.t_cost = 3;
  // The cost is counted in KiB, and 32 is the least Argon2 takes for four lanes, eight blocks per
  // lane.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(HexEncode(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-md-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const Bytes& bytes) {
    auto path = (dir_ / name).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned to a caller that loads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadTest, OpensWithThePasswordOnly) {
  const std::string json = ToJSON(SmallHouse());
  const Bytes sealed = tools::SealMasterData(json, "DEMO-PASS").value();
  auto md = Load(Write("md.bin", sealed), "DEMO-PASS");
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(ToJSON(*md), json);

  // Passwords are case-sensitive, and a wrong one gives the same error as a damaged file.
  EXPECT_TRUE(Load(Write("md.bin", sealed), "demo-pass").error().Is(ErrWrongPasswordOrCorrupt));
  Bytes altered = sealed;
  // Salt and nonce take the first 28 bytes, so byte 40 lies in the encrypted part, where one
  // flipped bit must fail authentication.
  altered[40] ^= 1;
  EXPECT_TRUE(Load(Write("altered.bin", altered), "DEMO-PASS").error().Is(ErrWrongPasswordOrCorrupt));
  // One byte less than salt and nonce together need.
  Bytes cut(sealed.begin(), sealed.begin() + 27);
  auto shortFile = Load(Write("short.bin", cut), "DEMO-PASS");
  EXPECT_EQ(shortFile.error().Text(), "masterdata: wrong password, or the file is corrupted or was tampered with");
  // This leaves 12 bytes after the nonce, too few for the 16-byte GCM tag.
  Bytes noTag(sealed.begin(), sealed.begin() + 40);
  EXPECT_TRUE(Load(Write("notag.bin", noTag), "DEMO-PASS").error().Is(ErrWrongPasswordOrCorrupt));
  EXPECT_FALSE(Load((dir_ / "missing.bin").string(), "DEMO-PASS"));
}

// Written outside the program with argon2-cffi and AES-GCM of Python's
// cryptography (tests/vectors/known_answers.py): Argon2id, 3 passes, 64 MiB,
// 4 lanes; salt 00..0f, nonce 64..6f.
TEST_F(LoadTest, KnownAnswer) {
  std::array<std::uint8_t, 16> salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  // Checking the derived key by itself separates a fault in the key derivation from one in the
  // decryption below.
  EXPECT_EQ(HexEncode(FileKey("LIND-ENWE-GDEM-OHAU", salt.data()).value()),
            "a890b939da7864a8e111077000fa8df4b5ccae2e57ad9bd6c4dee9f5847261a5");
  // The layout is 16 bytes of salt, 12 of nonce, then the ciphertext with its tag.
  const Bytes file = HexDecode(
                         "000102030405060708090a0b0c0d0e0f6465666768696a6b6c6d6e6f312af0f1e89f33a04956d8cba9f2663bf0"
                         "c7002de94dc5548f02e2dfb177fbacf48182581a5f77419b7591146b3e7b996ce3fa7058")
                         .value();
  auto md = Load(Write("vector.bin", file), "LIND-ENWE-GDEM-OHAU");
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(md->Building.Name, "Haus Vektor");
}

TEST_F(LoadTest, UndecodableContent) {
  // Sealing accepts the text as it is, so decryption succeeds and the one-byte key is refused only
  // while decoding. The expected message carries the prefixes of both layers.
  const Bytes sealed = tools::SealMasterData(R"({"Meters": [{"number": "1", "aes_key": "00"}]})", "pw").value();
  auto md = Load(Write("md.bin", sealed), "pw");
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().Text(),
            "masterdata: decoding: masterdata: meter 1: AES key must be 16 bytes (32 hex characters), got 1");
}

}  // namespace
}  // namespace orvanta::masterdata
