#pragma once

// QR codes (Model 2) for the tenant letters: byte mode, error correction
// level M, versions 1 to 10, mask chosen by the penalty score.

#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"

namespace orvanta::qr {

inline const Error ErrTooLong{"qr: text too long"};

class Code {
 public:
  int Size() const { return size_; }
  int Version() const { return (size_ - 17) / 4; }
  bool Dark(int x, int y) const { return modules_[static_cast<std::size_t>(y * size_ + x)]; }
  // One line: a scalable drawing with a quiet zone of four modules.
  std::string SVG() const;
  int penalty() const;

 private:
  friend Result<Code> encodeWithMask(std::string_view text, int mask);
  explicit Code(int size) : size_(size), modules_(static_cast<std::size_t>(size * size), false) {}
  int size_;
  std::vector<bool> modules_;
};

Result<Code> Encode(std::string_view text);
// The symbol drawn with one given mask (0 to 7); Encode keeps the best.
Result<Code> encodeWithMask(std::string_view text, int mask);

}  // namespace orvanta::qr
