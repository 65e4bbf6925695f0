/*
 * Draws the program's mark in code and packs it as a PNG image or a Windows icon file. The shapes
 * are tested as geometry in a fixed 32-unit grid, so a size is rendered afresh, not scaled from
 * another. Icon samples the shapes for each pixel and hands the RGBA buffer to EncodePNG; IconFile
 * collects such images and puts a directory in front of them.
 */
#include "orvanta/app/tray.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvanta::app {
namespace {

struct Point {
  double x, y;
};

// The house with its rising chart line, in the 32-unit design grid.
const std::vector<std::vector<Point>> kStrokes = {
    {{7, 15.5}, {16, 8}, {25, 15.5}},
    {{9.5, 14}, {9.5, 24}, {22.5, 24}, {22.5, 14}},
    {{12.5, 20.5}, {15, 17.5}, {17.5, 19.5}, {19.5, 17}},
};
constexpr double kHalfWidth = 1.1;
constexpr std::array<double, 3> kBlue{31, 111, 235};

// Clamping finds the nearest point of the inner square from 6 to 26; being within 6 units of it
// gives the full square with corners of radius 6. (0, 16) is 6 away and inside, (0, 0) is about
// 8.5 away and outside.
bool InRoundedSquare(Point p) {
  const double dx = p.x - std::clamp(p.x, 6.0, 26.0);
  const double dy = p.y - std::clamp(p.y, 6.0, 26.0);
  return std::sqrt(dx * dx + dy * dy) <= 6;
}

double SegmentDistance(Point p, Point a, Point b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  // t places the nearest point along the segment and is held between 0 and 1, which also makes the
  // stroke ends round. The two ends must differ, or this divides by zero.
  const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  const double dx = p.x - (a.x + t * vx), dy = p.y - (a.y + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

bool OnStroke(Point p) {
  for (const auto& line : kStrokes) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (SegmentDistance(p, line[i - 1], line[i]) <= kHalfWidth) return true;
    }
  }
  return false;
}

std::uint8_t Channel(double v) { return static_cast<std::uint8_t>(std::lround(v)); }  // halves away from zero

void AppendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

Bytes EncodePNG(int size, const std::vector<std::uint8_t>& rgba) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so this must come before the calls that write;
  // the result is then empty.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * size * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Bytes Icon(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  const double scale = 32.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int n = 0, m = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const Point p{(px + (sx + 0.5) / 4) * scale, (py + (sy + 0.5) / 4) * scale};
          if (!InRoundedSquare(p)) continue;
          ++n;
          if (OnStroke(p)) ++m;
        }
      }
      // Pixels outside the square stay transparent, and the division below needs n above 0.
      if (n == 0) continue;
      // The colour mixes the inside samples alone, while alpha carries the soft edge. With n = 8
      // and m = 2, w is 0.25: red is 63.75 + 23.25 = 87, and alpha 127.5 rounds to 128.
      const double w = static_cast<double>(m) / n;
      std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) pixel[c] = Channel(255 * w + kBlue[c] * (1 - w));
      pixel[3] = Channel(n / 16.0 * 255);
    }
  }
  return EncodePNG(size, rgba);
}

namespace {

void AppendLE(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes IconFile(const std::vector<int>& sizes) {
  std::vector<Bytes> images;
  for (int size : sizes) images.push_back(Icon(size));
  Bytes out;
  AppendLE(out, 0, 2);  // reserved
  AppendLE(out, 1, 2);  // an icon, not a cursor
  AppendLE(out, static_cast<std::uint32_t>(images.size()), 2);
  // The images start after the 6-byte header and one 16-byte entry per image: for three sizes at 6
  // + 48 = 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint32_t side = sizes[i] >= 256 ? 0 : static_cast<std::uint32_t>(sizes[i]);  // 0 means 256
    AppendLE(out, side, 1);
    AppendLE(out, side, 1);
    AppendLE(out, 0, 1);   // no palette
    AppendLE(out, 0, 1);   // reserved
    AppendLE(out, 1, 2);   // planes
    AppendLE(out, 32, 2);  // bits per pixel
    AppendLE(out, static_cast<std::uint32_t>(images[i].size()), 4);
    AppendLE(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace orvanta::app
