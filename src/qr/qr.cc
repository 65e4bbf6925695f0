/*
 * Turns a text into a QR symbol and draws it as SVG. encodeWithMask picks the smallest version
 * that fits, codewords builds the data with its error correction, and a Symbol lays it out. The
 * order of the steps matters: the Symbol constructor draws and marks the function modules, place
 * and applyMask then skip what is marked, and format finally writes the real mask number. Encode
 * runs this for eight masks and keeps the symbol with the lowest penalty.
 */
#include "orvanta/qr/qr.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

namespace orvanta::qr {
namespace {

// Level M of ISO/IEC 18004, versions 1 to 10: error correction codewords per
// block, blocks of group 1, data codewords per block of group 1, blocks of
// group 2 (one data codeword more each).
struct Blocks {
  int EC, Group1, Data1, Group2;
  // Version 8, for example, has 2 blocks of 38 and 2 of 39, so 2 * 38 + 2 * 39 = 154 data
  // codewords.
  int DataCodewords() const { return Group1 * Data1 + Group2 * (Data1 + 1); }
};
// The index is the version itself; entry 0 is only a filler.
constexpr std::array<Blocks, 11> kBlocksM = {{{0, 0, 0, 0},
                                              {10, 1, 16, 0},
                                              {16, 1, 28, 0},
                                              {26, 1, 44, 0},
                                              {18, 2, 32, 0},
                                              {24, 2, 43, 0},
                                              {16, 4, 27, 0},
                                              {18, 4, 31, 0},
                                              {22, 2, 38, 2},
                                              {22, 3, 36, 2},
                                              {26, 4, 43, 1}}};

// The same numbers serve as x and as y. The table is static, so the returned reference stays
// valid.
const std::vector<int>& AlignmentCentres(int version) {
  static const std::array<std::vector<int>, 11> centres = {{{}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34},
                                                            {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50}}};
  return centres[static_cast<std::size_t>(version)];
}

// Four light modules followed by the 1:1:3:1:1 pattern of a finder; penalty also compares it read
// backwards.
constexpr std::array<bool, 11> kFinderLike = {false, false, false, false, true, false, true, true, true, false, true};

// Multiplies in the field GF(256) with the polynomial 0x11D, taking the bits of y from the highest
// down. The bit pushed out by the shift is folded back in, so z stays within eight bits: 0x80
// times 2 is 0x100 ^ 0x11D = 0x1D.
std::uint8_t Multiply(std::uint8_t x, std::uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<std::uint8_t>(z);
}

// The generator with the roots 2^0 … 2^(degree-1), leading coefficient left out.
std::vector<std::uint8_t> Divisor(int degree) {
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
  result.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    // Multiplies the polynomial by (x - root), highest power first. Going upwards, j + 1 still
    // holds its old value when it is needed. For degree 2 the steps are [0, 1], [1, 1], [3, 2],
    // which stands for x² + 3x + 2.
    for (std::size_t j = 0; j < result.size(); ++j) {
      result[j] = Multiply(result[j], root);
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = Multiply(root, 0x02);
  }
  return result;
}

// Polynomial division one byte at a time. The divisor lacks its leading 1; erasing the front byte
// takes care of that term. The result has as many bytes as the divisor.
std::vector<std::uint8_t> Remainder(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& divisor) {
  std::vector<std::uint8_t> result(divisor.size(), 0);
  for (const std::uint8_t b : data) {
    const std::uint8_t factor = b ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= Multiply(divisor[i], factor);
  }
  return result;
}

// The text must fit the version, which encodeWithMask makes sure of before it calls.
std::vector<std::uint8_t> codewords(std::string_view text, int version) {
  const Blocks& b = kBlocksM[static_cast<std::size_t>(version)];
  const std::size_t capacityBits = static_cast<std::size_t>(b.DataCodewords()) * 8;
  std::vector<bool> bits;
  const auto put = [&](std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  put(0b0100, 4);
  // The length field grows from 8 to 16 bits at version 10; the size calculation in encodeWithMask
  // must use the same split.
  put(static_cast<std::uint32_t>(text.size()), version <= 9 ? 8 : 16);
  for (const char c : text) put(static_cast<unsigned char>(c), 8);
  // Header and length take 12 or 20 bits and the text whole bytes, so the stream stands in the
  // middle of a byte here and the four zero bits complete it.
  for (int i = 0; i < 4 && bits.size() < capacityBits; ++i) bits.push_back(false);
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i + j] ? 1 : 0));
    data.push_back(byte);
  }
  // Fills up to the capacity with two alternating bytes. "Hi" in version 1 takes 4 of 16
  // codewords, so 12 are added, starting with 0xEC.
  for (bool even = true; data.size() < static_cast<std::size_t>(b.DataCodewords()); even = !even) {
    data.push_back(even ? 0xEC : 0x11);
  }

  std::vector<std::vector<std::uint8_t>> blocks, ecc;
  const auto divisor = Divisor(b.EC);
  std::size_t at = 0;
  for (int i = 0; i < b.Group1 + b.Group2; ++i) {
    const std::size_t len = static_cast<std::size_t>(b.Data1 + (i < b.Group1 ? 0 : 1));
    blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + len));
    ecc.push_back(Remainder(blocks.back(), divisor));
    at += len;
  }
  std::vector<std::uint8_t> out;
  // Interleaves the blocks column by column. The bound is inclusive because blocks of group 2 are
  // one longer; in version 8 the pass with i = 38 takes bytes from those two alone.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(b.Data1); ++i) {
    for (const auto& block : blocks) {
      if (i < block.size()) out.push_back(block[i]);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(b.EC); ++i) {
    for (const auto& e : ecc) out.push_back(e[i]);
  }
  return out;
}

// Here x is the column and y the row. In case 5 the sum is 0 only if both remainders are, that is,
// where x * y is divisible by 6.
bool Inverted(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// A symbol under construction: modules and the marks of function modules.
struct Symbol {
  // Must stay declared before the vectors, whose initializers use it. Version 1 gives 21 modules a
  // side, version 10 gives 57.
  int size;
  std::vector<bool> dark, function;

  explicit Symbol(int version)
      : size(version * 4 + 17),
        dark(static_cast<std::size_t>(size * size)),
        function(static_cast<std::size_t>(size * size)) {
    // The timing lines run the full width; the finders drawn next overwrite their ends.
    for (int i = 0; i < size; ++i) {
      set(6, i, i % 2 == 0);
      set(i, 6, i % 2 == 0);
    }
    for (const auto [cx, cy] : {std::pair{3, 3}, std::pair{size - 4, 3}, std::pair{3, size - 4}}) {
      for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
          const int x = cx + dx, y = cy + dy;
          // The square of radius 4 includes the light separator around the finder, part of which
          // lies outside the symbol.
          if (x < 0 || y < 0 || x >= size || y >= size) continue;
          const int d = std::max(std::abs(dx), std::abs(dy));
          set(x, y, d != 2 && d != 4);
        }
      }
    }
    const auto& centres = AlignmentCentres(version);
    const std::size_t n = centres.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // These three corners are taken by finders. Version 2 with centres 6 and 18 keeps a single
        // alignment pattern, at (18, 18).
        if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) set(centres[i] + dx, centres[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
    // Reserves the format modules before data is placed; encodeWithMask overwrites their values at
    // the end.
    format(0);
    if (version >= 7) {
      // Appends 12 check bits to the version number: for version 7 the remainder is 0xC94 and the
      // whole is 0x7C94. The 18 bits are drawn twice, the second copy with x and y swapped.
      int rem = version;
      for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
      const long bits = static_cast<long>(version) << 12 | rem;
      for (int i = 0; i < 18; ++i) {
        const bool bit = ((bits >> i) & 1) != 0;
        set(size - 11 + i % 3, i / 3, bit);
        set(i / 3, size - 11 + i % 3, bit);
      }
    }
  }

  // Row by row, the same layout Code::Dark reads, because encodeWithMask moves this vector into
  // the Code as it is.
  std::size_t at(int x, int y) const { return static_cast<std::size_t>(y * size + x); }
  void set(int x, int y, bool isDark) {
    dark[at(x, y)] = isDark;
    function[at(x, y)] = true;
  }

  void format(int mask) {
    const int data = 0b00 << 3 | mask;  // level M
    int rem = data;
    // Leaves a remainder of 10 check bits. The fixed pattern XORed in below keeps mask 0, whose
    // data bits are all 0, from giving an all-light strip.
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = (data << 10 | rem) ^ 0x5412;
    const auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    // The first copy bends around the top left finder and steps over row and column 6, which
    // belong to the timing lines.
    for (int i = 0; i <= 5; ++i) set(8, i, bit(i));
    set(8, 7, bit(6));
    set(8, 8, bit(7));
    set(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) set(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) set(size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) set(8, size - 15 + i, bit(i));
    set(8, size - 8, true);
  }

  void place(const std::vector<std::uint8_t>& data) {
    std::size_t i = 0;
    for (int right = size - 1; right >= 1; right -= 2) {
      // Column 6 is a timing line, so the remaining pairs shift by one to 5/4, 3/2 and 1/0.
      if (right == 6) right = 5;
      // The direction alternates from pair to pair. In version 1 the pair at 20 runs upward, since
      // 21 & 2 is 0, and the one at 18 downward.
      const bool upward = ((right + 1) & 2) == 0;
      for (int vert = 0; vert < size; ++vert) {
        const int y = upward ? size - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          // Modules left over once the data runs out stay light until the mask is applied.
          if (function[at(x, y)] || i >= data.size() * 8) continue;
          dark[at(x, y)] = ((data[i / 8] >> (7 - i % 8)) & 1) != 0;
          ++i;
        }
      }
    }
  }

  void applyMask(int mask) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (!function[at(x, y)] && Inverted(mask, x, y)) dark[at(x, y)] = !dark[at(x, y)];
      }
    }
  }
};

}  // namespace

int Code::penalty() const {
  int score = 0;
  const auto line = [&](bool rows, int i, int j) { return rows ? Dark(j, i) : Dark(i, j); };
  for (const bool rows : {true, false}) {
    for (int i = 0; i < size_; ++i) {
      int run = 1;
      // Runs one step past the end so that a run touching the edge is closed and counted too.
      for (int j = 1; j <= size_; ++j) {
        if (j < size_ && line(rows, i, j) == line(rows, i, j - 1)) {
          ++run;
          continue;
        }
        // A run of 5 scores 3, and each further module adds 1.
        if (run >= 5) score += run - 2;
        run = 1;
      }
      for (int j = 0; j + 11 <= size_; ++j) {
        bool forward = true, backward = true;
        for (int k = 0; k < 11; ++k) {
          forward = forward && line(rows, i, j + k) == kFinderLike[static_cast<std::size_t>(k)];
          backward = backward && line(rows, i, j + k) == kFinderLike[static_cast<std::size_t>(10 - k)];
        }
        if (forward) score += 40;
        if (backward) score += 40;
      }
    }
  }
  // The squares overlap, so a 3 by 3 area of one colour holds four of them and scores 12.
  for (int y = 0; y + 1 < size_; ++y) {
    for (int x = 0; x + 1 < size_; ++x) {
      const bool c = Dark(x, y);
      if (Dark(x + 1, y) == c && Dark(x, y + 1) == c && Dark(x + 1, y + 1) == c) score += 3;
    }
  }
  long dark = 0;
  for (const bool m : modules_) dark += m ? 1 : 0;
  const long total = static_cast<long>(size_) * size_;
  // Scores 10 for each full 5 percent by which the dark share departs from one half: 60 percent
  // gives 20, 54 percent gives 0.
  score += static_cast<int>(10 * (std::labs(20 * dark - 10 * total) / total));
  return score;
}

Result<Code> encodeWithMask(std::string_view text, int mask) {
  int version = 1;
  for (; version <= 10; ++version) {
    // Mode, length field and text in bits. Version 1 has 128 bits, of which 12 are header, so it
    // takes up to 14 bytes; version 10 takes up to 213.
    const std::size_t needed = 4 + (version <= 9 ? 8 : 16) + 8 * text.size();
    if (static_cast<std::size_t>(kBlocksM[static_cast<std::size_t>(version)].DataCodewords()) * 8 >= needed) break;
  }
  if (version > 10) return std::unexpected(ErrTooLong);
  Symbol s(version);
  s.place(codewords(text, version));
  s.applyMask(mask);
  s.format(mask);
  Code c(s.size);
  c.modules_ = std::move(s.dark);
  return c;
}

Result<Code> Encode(std::string_view text) {
  std::optional<Code> best;
  int bestScore = 0;
  for (int mask = 0; mask < 8; ++mask) {
    auto c = encodeWithMask(text, mask);
    // The length check does not depend on the mask, so a text that is too long already fails in
    // the first round.
    if (!c) return c;
    const int score = c->penalty();
    // Strictly less: on equal scores the lower mask number stays.
    if (!best || score < bestScore) {
      best = std::move(*c);
      bestScore = score;
    }
  }
  return *best;
}

std::string Code::SVG() const {
  const int full = size_ + 8;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      full);
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_;) {
      if (!Dark(x, y)) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < size_ && Dark(x + run, y)) ++run;
      // One rectangle per horizontal run, shifted by the quiet zone: three dark modules from (0,
      // 0) become "M4 4h3v1h-3z".
      out += fmt::format("M{} {}h{}v1h-{}z", x + 4, y + 4, run, run);
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace orvanta::qr
