/*
 * Reads and patches values that meters keep in their own layout, chosen by manufacturer code. The
 * public functions look the code up in one of four tables and hand the telegram or its records to
 * the function stored there. When reading, an unknown code and an unrecognised layout both come
 * back as nothing found, without an error; the patcher reports a wrong frame length as an error.
 */
#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "orvanta/decode/decode.h"

namespace orvanta::decode {
namespace {

constexpr std::size_t techemHCAFrameLen = 51;
constexpr std::size_t qundisHeatBlockLen = 53;
constexpr std::uint8_t qundisHeatVIFE = 0x5F;
constexpr std::uint8_t qundisHeatScale1kWh = 6;
constexpr std::size_t qundisHeatTotalOffset = 12;
constexpr std::size_t qundisHeatTotalLen = 4;

using ManufacturerDecoder = std::function<ManufacturerValue(ByteView)>;
using ManufacturerRecordDecoder = std::function<ManufacturerValue(const std::vector<Record>&)>;
using ManufacturerBillingResetDecoder = std::function<ManufacturerBilling(ByteView)>;
using ManufacturerPatcher = std::function<Status(std::span<std::uint8_t>, std::int64_t)>;

// Low byte first: 2C 01 gives 0x012C = 300. The index is not checked, so callers compare the frame
// length beforehand.
std::int64_t U16(ByteView t, std::size_t at) { return t[at] | t[at + 1] << 8; }

// The length alone decides whether the frame is recognised. Field stays empty, so a new value goes
// in through patchTechemHCA and not through Field::Overwrite.
ManufacturerValue decodeTechemHCA(ByteView t) {
  if (t.size() != techemHCAFrameLen) return {};
  return {{U16(t, 18), Unit::HeatCostAllocator}, {}, true, std::nullopt};
}

ManufacturerBilling decodeTechemHCABillingReset(ByteView t) {
  if (t.size() != techemHCAFrameLen) return {};
  ManufacturerBilling out;
  out.Found = true;
  out.Reset.Reading = {U16(t, 14), Unit::HeatCostAllocator};
  const auto word = static_cast<int>(U16(t, 12));
  // Packed from the low bits up: 9F 2F is 0x2F9F, which gives day 31, month 12 and year 23. A word
  // of 0 yields no date, while the reading is kept.
  const int day = word & 0x1F, month = (word >> 5) & 0x0F, year = (word >> 9) & 0x3F;
  if (day != 0 && month >= 1 && month <= 12) {
    out.Reset.Date = {day, month, 2000 + year};
    out.Reset.HasDate = true;
  }
  return out;
}

Status patchTechemHCA(std::span<std::uint8_t> t, std::int64_t value) {
  if (t.size() != techemHCAFrameLen) {
    return Fail(fmt::format("decode: techem HCA frame must be {} bytes, got {}", techemHCAFrameLen, t.size()));
  }
  // Both checks come before the first write, so a refused value leaves the frame as it was.
  if (value < 0 || value > 65535) return Fail(fmt::format("decode: value {} does not fit in a 16-bit reading", value));
  t[18] = static_cast<std::uint8_t>(value);
  t[19] = static_cast<std::uint8_t>(value >> 8);
  return {};
}

// The size tests stand before the indexing they protect. Bytes 2, 5 and 6 of the block are not
// compared and may hold anything.
bool qundisHeatBlock(const Record& r) {
  const ByteView d = r.Data;
  return r.DIF == 0x0D && r.DIFE.empty() && r.VIF == 0xFF && r.VIFE.size() == 1 && r.VIFE[0] == qundisHeatVIFE &&
         d.size() == qundisHeatBlockLen && d[0] == 0x00 && d[1] == 0x82 && d[3] == 0x00 && d[4] == 0x00 &&
         d[7] == 0x07 && d[8] == 0xC0 && d[9] == qundisHeatScale1kWh;
}

ManufacturerValue decodeQundisHeatRecord(const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (!qundisHeatBlock(r)) continue;
    const ByteView total = r.Data.subspan(qundisHeatTotalOffset, qundisHeatTotalLen);
    auto value = decodeBCD(total);
    // The first matching block decides; digits that are not BCD end the search without a value.
    if (!value) return {};
    // total points into the record's own data, so Field::Overwrite can later find its place in the
    // telegram.
    return {{*value, Unit::KWh}, {total, Encoding::BCD}, true, std::nullopt};
  }
  return {};
}

// The decoders of this program, by manufacturer code; built once, read-only.
struct Registries {
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, ManufacturerDecoder, std::less<>> decoders;
  std::map<std::string, ManufacturerRecordDecoder, std::less<>> recordDecoders;
  std::map<std::string, ManufacturerBillingResetDecoder, std::less<>> billingResets;
  std::map<std::string, ManufacturerPatcher, std::less<>> patchers;

  void RegisterManufacturerDecoder(std::string code, ManufacturerDecoder f) { decoders[code] = std::move(f); }
  void RegisterManufacturerRecordDecoder(std::string code, ManufacturerRecordDecoder f) {
    recordDecoders[code] = std::move(f);
  }
  void RegisterManufacturerBillingReset(std::string code, ManufacturerBillingResetDecoder f) {
    billingResets[code] = std::move(f);
  }
  void RegisterManufacturerPatcher(std::string code, ManufacturerPatcher f) { patchers[code] = std::move(f); }
};

const Registries& Registered() {
  // C++ runs this initialisation once even when threads arrive together, and the object is const
  // afterwards, so lookups need no lock.
  static const Registries registries = [] {
    Registries r;
    r.RegisterManufacturerDecoder("TCH", decodeTechemHCA);
    r.RegisterManufacturerRecordDecoder("QDS", decodeQundisHeatRecord);
    r.RegisterManufacturerBillingReset("TCH", decodeTechemHCABillingReset);
    r.RegisterManufacturerPatcher("TCH", patchTechemHCA);
    return r;
  }();
  return registries;
}

}  // namespace

ManufacturerValue ManufacturerSpecific(std::string_view code, ByteView telegram) {
  const auto& map = Registered().decoders;
  auto it = map.find(code);
  return it == map.end() ? ManufacturerValue{} : it->second(telegram);
}

ManufacturerValue ManufacturerRecordValue(std::string_view code, const std::vector<Record>& records) {
  const auto& map = Registered().recordDecoders;
  auto it = map.find(code);
  return it == map.end() ? ManufacturerValue{} : it->second(records);
}

ManufacturerBilling ManufacturerBillingReset(std::string_view code, ByteView telegram) {
  const auto& map = Registered().billingResets;
  auto it = map.find(code);
  return it == map.end() ? ManufacturerBilling{} : it->second(telegram);
}

Result<bool> PatchManufacturerSpecific(std::string_view code, std::span<std::uint8_t> telegram, std::int64_t value) {
  const auto& map = Registered().patchers;
  auto it = map.find(code);
  if (it == map.end()) return false;
  // A Result holding false still tests as a success, so callers must look at the value too.
  if (auto ok = it->second(telegram, value); !ok) return Fail(ok.error());
  return true;
}

}  // namespace orvanta::decode
