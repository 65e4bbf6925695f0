/*
 * Tests the QR encoder in two ways: an external reader must decode the drawn symbol to the
 * original text, and selected symbols must match a reference module by module. LinkOfLength
 * supplies repeatable input of an exact size, Encode turns it into a Code, and ReadBack draws that
 * Code as an image and runs the reader on it. The second way is needed because a reader accepts
 * any valid mask and so cannot tell whether the expected one was chosen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "orvanta/qr/qr.h"

namespace orvanta::qr {
namespace {

// A text of n bytes shaped like a page link.
std::string LinkOfLength(std::size_t n) {
  // The prefix is 30 bytes long, so a smaller n skips the loop and resize cuts the prefix: 5 gives
  // "https" and 0 an empty text.
  std::string text = "https://postfach.example/v1/w/";
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  // The alphabet has 64 characters and 7 shares no factor with 64, so the steps visit every
  // character before repeating: indexes 3, 10, 17 and so on.
  for (std::size_t i = 0; text.size() < n; ++i) text += alphabet[(i * 7 + 3) % alphabet.size()];
  text.resize(n);
  return text;
}

// What a real QR reader (zbarimg) makes of the symbol, drawn as a PGM image;
// nothing when it finds no symbol.
std::optional<std::string> ReadBack(const Code& code) {
  constexpr int kScale = 6;
  // Adds the light margin of four modules on each side that a reader needs. Version 1 gives (21 +
  // 8) * 6 = 174 pixels.
  const int side = (code.Size() + 8) * kScale;
  const auto path = std::filesystem::temp_directory_path() / ("orvanta-qr-" + std::to_string(::getpid()) + ".pgm");
  {
    // The stream lives in its own block so that it is flushed and closed before the reader opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int py = 0; py < side; ++py) {
      for (int px = 0; px < side; ++px) {
        // Pixels 0 to 23 map to modules -4 to -1, the margin, and pixel 24 to module 0. The bounds
        // are tested first, so Dark is not asked about margin cells.
        const int x = px / kScale - 4, y = py / kScale - 4;
        const bool dark = x >= 0 && y >= 0 && x < code.Size() && y < code.Size() && code.Dark(x, y);
        out.put(static_cast<char>(dark ? 0 : 255));
      }
    }
  }
  const char* zbar = std::getenv("ZBARIMG");
  const std::string cmd = std::string(zbar ? zbar : "zbarimg") + " --raw -q -Sbinary " + path.string() + " 2>/dev/null";
  std::string result;
  // Stays -1 when popen fails, so that a reader that could not be started counts as no symbol. An
  // empty result with status 0 is different: it is the right answer for an empty text.
  int status = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    status = ::pclose(p);
  }
  std::filesystem::remove(path);
  if (status != 0) return std::nullopt;
  return result;
}

TEST(QR, VersionsByLengthAndReadBack) {
  // The lengths sit on both sides of version limits: 14 bytes still fit version 1 and 15 need
  // version 2, likewise 180 and 181 for versions 9 and 10. 213 is the longest text accepted.
  const struct {
    std::size_t length;
    int version;
  } cases[] = {{0, 1}, {1, 1}, {14, 1}, {15, 2}, {100, 6}, {180, 9}, {181, 10}, {213, 10}};
  for (const auto& c : cases) {
    const std::string text = LinkOfLength(c.length);
    const auto code = Encode(text);
    ASSERT_TRUE(code) << c.length;
    EXPECT_EQ(code->Version(), c.version) << c.length;
    EXPECT_EQ(code->Size(), 4 * c.version + 17);
    EXPECT_EQ(ReadBack(*code), text) << c.length;
  }
  EXPECT_EQ(Encode(LinkOfLength(214)).error().Text(), "qr: text too long");
}

TEST(QR, SVGInOneLine) {
  const auto code = Encode("");
  ASSERT_TRUE(code);
  const std::string svg = code->SVG();
  // Version 1 has 21 modules, and four of margin on each side make 29. The path therefore starts
  // at 4,4, with the finder's seven dark modules drawn as one run.
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                              "shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/>"
                              "<path fill=\"#000\" d=\"M4 4h7v1h-7z"));  // the top row of the finder
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  // The background rect has the same width and height, so the search includes viewBox to match
  // only a fixed size on the root element.
  EXPECT_THAT(svg, ::testing::Not(::testing::HasSubstr("width=\"29\" height=\"29\" viewBox")));
}

// The whole symbol, as a reference encoder (python-qrcode) draws it for the
// same text with the mask of the lowest penalty by its own scoring
// (tests/vectors/known_answers.py): rows from the top, modules from the
// left, dark = 1, as one hexadecimal number. Masks 2, 2 and 4.
TEST(QR, SymbolsOfAReferenceEncoder) {
  const struct {
    std::size_t length;
    int version;
    const char* modules;
  } cases[] = {
      {5u, 1,
         "1fcb7f82320dd4576ea0bb75d5d82d20ff55fc030017c27ce97e7eb2598e3f99ce52900896ff3a5a0b07d75e9ababf25"
         "d759209fb9fd92a"},
      {50u, 4,
         "1fc48ba7f823fc8a0dd5e76976ea8e7abb75da485d82bfac20ff55555fc034c98017c6b857ca89ab936f150d655840ca"
         "1838b6704c092cd3cf65811c0872ad33afdd8d730a6b921627d76b984e20dbc1e596fc56bb2d08ac652366c7eac20caf"
         "23c147b27dbf1f4008c3d8aff1a95d5a0a1a3e3f758a51f8baa5d34bdd4f259a208ea10b9fd7587a6"},
      {150u, 8,
         "1fd351b7db17f82314ac35ba0dd3beab268d76ea7c41f594bb751277cf105d82fb4e293a20ff555555555fc033588a3d"
         "001170a0fedb1f941fbfdae4f6577924933b34d907088b4f738d1df17349ff1421eaa636d23f0d62476dd9b53b1396e4"
         "61c6c5574cba1fedcd187faf7037403475f3607ef160c9ceaa466fffca97a571ff8de52936d36127db09ff23fe9a2fa7"
         "8ef26397599b567355e48d8ae3fde89bfc59df537fc153bd9583e109fc91394179f5e54e398edb8c3757b28619a33618"
         "8de8ec4ae0e0e180d7183b966cb96534c2d1ce24063ab046e201a2b58dccb17cadbd6cc8852baa4a0a2381f4eb090d9c"
         "08e40f6694dc7a877ebfdf700b76a2f438bff41c5599156208c258936a2f75adcfe9b7fcba35b97f83c1dd2196a243e9"
         "e095fab42ce0dfd2dda0538f3"},
  };
  for (const auto& c : cases) {
    const auto code = Encode(LinkOfLength(c.length));
    ASSERT_TRUE(code);
    ASSERT_EQ(code->Version(), c.version);
    std::string bits;
    // Each lower-case digit yields four bits, highest first, to match the row order of the
    // modules.
    for (const char* h = c.modules; *h != '\0'; ++h) {
      const int v = std::isdigit(static_cast<unsigned char>(*h)) ? *h - '0' : *h - 'a' + 10;
      for (int b = 3; b >= 0; --b) bits += ((v >> b) & 1) != 0 ? '1' : '0';
    }
    const std::size_t cells = static_cast<std::size_t>(code->Size() * code->Size());
    ASSERT_GE(bits.size(), cells);
    // The number is padded at the front to whole digits. Version 1 has 441 cells but 111 digits
    // give 444 bits, so the first three are dropped. The ASSERT above keeps this subtraction from
    // wrapping.
    bits = bits.substr(bits.size() - cells);
    std::string ours;
    for (int y = 0; y < code->Size(); ++y) {
      for (int x = 0; x < code->Size(); ++x) ours += code->Dark(x, y) ? '1' : '0';
    }
    EXPECT_EQ(ours, bits) << c.length;
    // Every other mask still reads back: the choice is the penalty's.
    for (int mask = 0; mask < 8; ++mask) {
      const auto other = encodeWithMask(LinkOfLength(c.length), mask);
      ASSERT_TRUE(other);
      EXPECT_EQ(ReadBack(*other), LinkOfLength(c.length)) << "mask " << mask;
    }
  }
}

}  // namespace
}  // namespace orvanta::qr
