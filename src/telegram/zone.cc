/*
 * Provides the Berlin time zone through cctz without needing zone files on the machine. The first
 * call of Local or LoadZone installs a source factory and loads the zone, and the outcome is kept
 * for the rest of the run. LoadZone returns a failure as a Status, Local throws it.
 */
#include <cctz/zone_info_source.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <span>
#include <stdexcept>

#include "orvanta/common/quote.h"
#include "orvanta/telegram/telegram.h"

std::span<const unsigned char> orvanta_embedded_zone_berlin();

namespace orvanta::telegram {
namespace {

constexpr char kZoneName[] = "Europe/Berlin";

// Reads the bytes in place, without a copy. pos_ never passes the end, so the subtractions below
// cannot wrap around.
class EmbeddedSource : public cctz::ZoneInfoSource {
 public:
  explicit EmbeddedSource(std::span<const unsigned char> data) : data_(data) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    // A read near the end is cut short, and at the end it returns 0.
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    // Compared with what is left, because pos_ + offset could overflow. A refused skip leaves the
    // position as it was.
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

 private:
  std::span<const unsigned char> data_;
  std::size_t pos_ = 0;
};

std::unique_ptr<cctz::ZoneInfoSource> EmbeddedFactory(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  // Names other than Berlin still go to cctz's usual loader.
  if (name == kZoneName) return std::make_unique<EmbeddedSource>(orvanta_embedded_zone_berlin());
  return fallback(name);
}

struct LoadedZone {
  cctz::time_zone zone;
  std::optional<Error> error;
};

const LoadedZone& Loaded() {
  static const LoadedZone loaded = [] {
    // The extension point of cctz is the one way to hand it zone data that
    // does not come from the file system.
    cctz_extension::zone_info_source_factory = EmbeddedFactory;
    LoadedZone result;
    // Needs the factory installed above. On failure cctz sets the zone to UTC, which is why Local
    // checks the error before handing it out.
    if (!cctz::load_time_zone(kZoneName, &result.zone)) {
      result.error = Error(fmt::format("telegram: cannot load time zone {}: unknown time zone {}",
                                       Quote(kZoneName), kZoneName));
    }
    return result;
  }();
  return loaded;
}

}  // namespace

const cctz::time_zone& Local() {
  const LoadedZone& loaded = Loaded();
  if (loaded.error) throw std::runtime_error(loaded.error->Text());
  return loaded.zone;
}

Status LoadZone() {
  if (Loaded().error) return Fail(*Loaded().error);
  return {};
}

}  // namespace orvanta::telegram
