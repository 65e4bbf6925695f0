#include <gtest/gtest.h>

#include <chrono>

#include "orvanta/common/hex.h"
#include "orvanta/common/log.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"

namespace orvanta {
namespace {

TEST(Quote, EscapesLikeTheMessageFormats) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"2024-1-01", "\"2024-1-01\""},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"Wärme", "\"Wärme\""},
      {"\xef\xbb\xbf[", R"("\ufeff[")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(FoldCase, AllOfUnicodeNotOnlyASCII) {
  EXPECT_EQ(FoldCase("ÄRZTEHAUS Übersee ÖKO"), "ärztehaus übersee öko");
  EXPECT_EQ(FoldCase("ΣΟΦΙΑ Жук ÉCOLE"), "σοφια жук école");
  EXPECT_EQ(FoldCase("ß stays, \xff too"), "ß stays, \xff too");
}

TEST(Log, LineHasTimeLevelMessageAndQuotedValuesWhereNeeded) {
#ifdef _WIN32
  _putenv_s("TZ", "UTC");
#else
  setenv("TZ", "UTC", 1);
#endif
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 5} + std::chrono::hours{22} +
                  std::chrono::minutes{11} + std::chrono::milliseconds{7042};
  std::string line = Logger::FormatLine(at, "INFO", "started",
                                        {{"address", "127.0.0.1:8228"},
                                         {"data", "/home/a b"},
                                         {"empty", ""},
                                         {"eq", "a=b"},
                                         {"quote", "say \"hi\""}});
  EXPECT_EQ(line,
            "time=2026-12-05T22:11:07.042Z level=INFO msg=started address=127.0.0.1:8228 "
            R"(data="/home/a b" empty="" eq="a=b" quote="say \"hi\"")");
}

TEST(Log, MessageWithSpacesIsQuoted) {
  std::string line = Logger::FormatLine({}, "ERROR", "opening the browser", {{"error", "boom"}});
  EXPECT_NE(line.find(R"(level=ERROR msg="opening the browser" error=boom)"), std::string::npos);
}

TEST(Hex, RoundTripAndRejects) {
  const Bytes bytes{0x00, 0xab, 0x7f};
  EXPECT_EQ(HexEncode(bytes), "00ab7f");
  EXPECT_EQ(HexDecode("00AB7f"), bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(HexDecode(""), Bytes{});
}

}  // namespace
}  // namespace orvanta
