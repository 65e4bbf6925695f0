/*
 * Looks up manufacturer names and device types. The names come from JSON embedded in the program,
 * parsed on first use and kept for the rest of the run, together with the error if parsing failed.
 * Init reports that error at start-up, after loading the zone, whereas ManufacturerName throws it.
 */
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "orvanta/telegram/telegram.h"

std::span<const unsigned char> orvanta_embedded_manufacturers();

namespace orvanta::telegram {

// telegram.h does not offer this function, so the signature here must be kept equal to the
// definition's.
Status LoadZone();  // zone.cc

namespace {

// When error is set, names is empty.
struct Manufacturers {
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> names;
  std::optional<Error> error;
};

const Manufacturers& LoadedManufacturers() {
  // Initialised once, even with several threads calling. The lambda catches the JSON errors
  // itself; if they escaped, the static would stay uninitialised and the next call would parse
  // again.
  static const Manufacturers table = [] {
    Manufacturers result;
    auto data = orvanta_embedded_manufacturers();
    try {
      auto json = nlohmann::json::parse(data.begin(), data.end());
      // Also throws when the document is not an object or a value is not a string, so a single bad
      // entry leaves the whole table empty.
      result.names = json.get<std::map<std::string, std::string, std::less<>>>();
    } catch (const nlohmann::json::exception& e) {
      result.error = Error(std::string("telegram: invalid embedded manufacturers.json: ") + e.what());
    }
    return result;
  }();
  return table;
}

// The size must match the rows: more rows do not compile, fewer leave entries with code 0 and
// empty texts. Codes are unique, abbreviations are not: "HKV" stands at 0x08 and 0x80.
constexpr std::array<DeviceType, 40> kDeviceTypes{{
    {0x00, "OTH", "Anderes"},
    {0x01, "OIL", "Öl"},
    {0x02, "ELC", "Elektrizität"},
    {0x03, "GAS", "Gas"},
    {0x04, "WMZ", "Wärme (Rücklauf)"},
    {0x05, "STM", "Dampf"},
    {0x06, "WWZ", "Warmwasserzähler"},
    {0x07, "KWZ", "Kaltwasserzähler"},
    {0x08, "HKV", "Heizkostenverteiler"},
    {0x09, "AIR", "Pressluft"},
    {0x0A, "CLR", "Kühlung (Rücklauf)"},
    {0x0B, "CLF", "Kühlung (Vorlauf)"},
    {0x0C, "HTF", "Wärme (Vorlauf)"},
    {0x0D, "HCX", "Wärme/Kühlung"},
    {0x0E, "BUS", "Bus / System"},
    {0x14, "CAL", "Heiz-/Brennwert"},
    {0x15, "BHW", "Heißwasser"},
    {0x16, "CLD", "Kaltwasser"},
    {0x17, "DUW", "Mischwasser"},
    {0x18, "PRS", "Druck"},
    {0x19, "ADC", "A/D Wandler"},
    {0x1A, "SMK", "Rauchmelder"},
    {0x1B, "RMS", "Raumsensor"},
    {0x1C, "GDT", "Gasdetektor"},
    {0x20, "CBR", "Unterbrecher"},
    {0x21, "VAL", "Ventil"},
    {0x25, "DSP", "Anzeige"},
    {0x28, "SEW", "Abwasser"},
    {0x29, "WST", "Abfall"},
    {0x2A, "CO2", "Kohlendioxid"},
    {0x31, "COM", "Kommunikationssteuergerät"},
    {0x32, "UNI", "Unidirektionaler Repeater"},
    {0x33, "BIR", "Bidirektionaler Repeater"},
    {0x36, "RCS", "Funkumsetzer (Systemseite)"},
    {0x37, "RCM", "Funkumsetzer (Zählerseite)"},
    {0x38, "WIR", "Drahtgebundener Adapter"},
    {0x62, "WW?", "Warmwasser (nicht genormt)"},
    {0x72, "KW?", "Kaltwasser (nicht genormt)"},
    {0x80, "HKV", "Heizkostenverteiler (Herstellervariante)"},
    {0xF0, "SM?", "Rauchmelder (nicht genormt)"},
}};

}  // namespace

Status Init() {
  if (auto zone = LoadZone(); !zone) return zone;
  if (LoadedManufacturers().error) return Fail(*LoadedManufacturers().error);
  return {};
}

std::optional<std::string> ManufacturerName(std::string_view code) {
  const Manufacturers& table = LoadedManufacturers();
  // Throws instead of returning nothing, so that an unreadable table is not mistaken for an
  // unknown code.
  if (table.error) throw std::runtime_error(table.error->Text());
  auto it = table.names.find(code);
  if (it == table.names.end()) return std::nullopt;
  return it->second;
}

// Gives nothing for a code between the rows, such as 0x0F. The texts of the result point to
// literals and stay valid.
std::optional<DeviceType> IdentifyDeviceType(std::uint8_t med) {
  for (const DeviceType& type : kDeviceTypes) {
    if (type.Code == med) return type;
  }
  return std::nullopt;
}

}  // namespace orvanta::telegram
