#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "orvanta/tenantpage/keys.h"

namespace orvanta::tenantpage {
namespace {

const std::string kSecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
const std::string kMailbox = "00112233445566778899aabbccddeeff";

TEST(PageKeys, DerivedFromSecretAndToken) {
  const Keys a = Derive(kSecret, "token-1");
  const Keys b = Derive(kSecret, "token-1");
  EXPECT_EQ(a.Page, b.Page);
  EXPECT_EQ(a.Key, b.Key);
  EXPECT_TRUE(std::regex_match(a.Page, std::regex("[0-9a-f]{32}"))) << a.Page;
  const Keys c = Derive(kSecret, "token-2");
  EXPECT_NE(a.Page, c.Page);
  EXPECT_NE(a.Key, c.Key);
  // HMAC-SHA-256("key", "The quick brown fox jumps over the lazy dog"), split
  // into label and code.
  EXPECT_EQ(HexEncode(mac("key", "The quick brown fox ", "jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// Computed outside the program (tests/vectors/known_answers.py): printed
// letters and stored pages depend on these never changing.
TEST(PageKeys, KnownAnswers) {
  const Keys k = Derive(kSecret, "ABCD-EFGH-JKMN");
  EXPECT_EQ(k.Page, "e54997875ebce76bdf24eb597ebdef0a");
  EXPECT_EQ(HexEncode(k.Key), "7b04904ddd32040cd7a62cbb3ed29393ad214147bdebe970d04794f0d902bb2b");
  const std::string mailbox = "f3d8dea99686b50fa35a4c7e758c5508";
  EXPECT_EQ(k.Link("https://postfach.example/v1", mailbox),
            "https://postfach.example/v1/w/f3d8dea99686b50fa35a4c7e758c5508/e54997875ebce76bdf24eb597ebdef0a"
            "#ewSQTd0yBAzXpiy7PtKTk60hQUe96-lw0EeU8NkCuys");
  // A page sealed by another AES-GCM with nonce 00..0b opens as the
  // tenant's browser opens it.
  const Bytes sealed = HexDecode(
                           "000102030405060708090a0bca597759ef37e9717e4c928631e6d3ba3847ff1c8d22f131749d72311b7a94fe"
                           "ba0417c12fdd87e9e338c8edda3cd5")
                           .value();
  const auto html = Open(k, mailbox, sealed);
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(*html, "<!doctype html><p>Verbrauch</p>");
  // The nonce stands first, the tag last: 28 bytes beside the document.
  const Bytes ours = k.Seal(mailbox, *html).value();
  EXPECT_EQ(ours.size(), html->size() + 28);
  EXPECT_EQ(Open(k, mailbox, ours).value(), *html);
}

TEST(PageKeys, LinkCarriesTheKeyOnlyInTheFragment) {
  const Keys k = Derive(kSecret, "token-1");
  const std::string link = k.Link("https://postfach.example/v1//", kMailbox);
  const std::string prefix = "https://postfach.example/v1/w/" + kMailbox + "/" + k.Page + "#";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  const std::string key = link.substr(prefix.size());
  EXPECT_EQ(key.size(), 43u);
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]+"))) << key;
}

TEST(PageKeys, SealedPagesOpenOnlyUnderTheirOwnName) {
  const Keys k = Derive(kSecret, "token-1");
  const std::string html = "<!doctype html><p>Verbrauch</p>";
  const auto sealed = k.Seal(kMailbox, html);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), html.size() + 28);
  EXPECT_NE(*sealed, *k.Seal(kMailbox, html));  // a fresh nonce every time
  EXPECT_EQ(Open(k, kMailbox, *sealed).value(), html);

  Keys moved = k;
  moved.Page = Derive(kSecret, "token-2").Page;
  EXPECT_FALSE(Open(moved, kMailbox, *sealed));
  EXPECT_FALSE(Open(k, "ffeeddccbbaa99887766554433221100", *sealed));
  Bytes altered = *sealed;
  altered[20] ^= 1;
  EXPECT_FALSE(Open(k, kMailbox, altered));
}

}  // namespace
}  // namespace orvanta::tenantpage
