#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "orvanta/qr/qr.h"

namespace orvanta::qr {
namespace {

// A text of n bytes shaped like a page link.
std::string LinkOfLength(std::size_t n) {
  std::string text = "https://postfach.example/v1/w/";
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  for (std::size_t i = 0; text.size() < n; ++i) text += alphabet[(i * 7 + 3) % alphabet.size()];
  text.resize(n);
  return text;
}

// What a real QR reader (zbarimg) makes of the symbol, drawn as a PGM image;
// nothing when it finds no symbol.
std::optional<std::string> ReadBack(const Code& code) {
  constexpr int kScale = 6;
  const int side = (code.Size() + 8) * kScale;
  const auto path = std::filesystem::temp_directory_path() / ("orvanta-qr-" + std::to_string(::getpid()) + ".pgm");
  {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int py = 0; py < side; ++py) {
      for (int px = 0; px < side; ++px) {
        const int x = px / kScale - 4, y = py / kScale - 4;
        const bool dark = x >= 0 && y >= 0 && x < code.Size() && y < code.Size() && code.Dark(x, y);
        out.put(static_cast<char>(dark ? 0 : 255));
      }
    }
  }
  const char* zbar = std::getenv("ZBARIMG");
  const std::string cmd = std::string(zbar ? zbar : "zbarimg") + " --raw -q -Sbinary " + path.string() + " 2>/dev/null";
  std::string result;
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
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                              "shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/>"
                              "<path fill=\"#000\" d=\"M4 4h7v1h-7z"));  // the top row of the finder
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_THAT(svg, ::testing::Not(::testing::HasSubstr("width=\"29\" height=\"29\" viewBox")));
}

TEST(QR, MaskWithTheLowestPenaltyIsKept) {
  for (const std::size_t n : {5u, 50u, 150u}) {
    const std::string text = LinkOfLength(n);
    const auto chosen = Encode(text);
    ASSERT_TRUE(chosen);
    int lowest = 1 << 30, first = -1;
    for (int mask = 0; mask < 8; ++mask) {
      const auto c = encodeWithMask(text, mask);
      ASSERT_TRUE(c);
      EXPECT_EQ(ReadBack(*c), text) << "mask " << mask;  // every mask is a valid symbol
      if (c->penalty() < lowest) {
        lowest = c->penalty();
        first = mask;
      }
    }
    const auto expected = encodeWithMask(text, first);
    EXPECT_EQ(chosen->SVG(), expected->SVG()) << n;
  }
}

}  // namespace
}  // namespace orvanta::qr
