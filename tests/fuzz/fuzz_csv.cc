/*
 * Plans an import of arbitrary CSV text against a small fixed house and checks the preview against
 * itself. The house is parsed once and shared by all inputs. A refused import is a valid outcome;
 * a preview must carry an accept count that matches its rows.
 */
#include <string_view>

#include "orvanta/fuzz/fuzz.h"
#include "orvanta/masterdata/csv.h"
#include "orvanta/masterdata/masterdata.h"

namespace {

const orvanta::masterdata::MasterData& House() {
  static const auto md = orvanta::masterdata::FromJSON(
      R"({"Building":{"name":"A"},"Units":[{"ID":"W1","Name":"EG","AreaM2":50}],)"
      R"("MeterPoints":[{"ID":"P","UnitID":"W1","Room":"Bad","Kind":3}],"Meters":[{"number":"12345678",)"
      R"("meter_point_id":"P","aes_key":"000102030405060708090a0b0c0d0e0f","installed_at":"2024-01-01"}]})")
                             .value();
  return md;
}

}  // namespace

// An uploaded CSV file planned against a house, for every table: the first
// byte picks the table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::masterdata;
  // The table byte must exist before data[0] is read and before size - 1 is formed, which would
  // wrap around at zero.
  if (size == 0) return 0;
  static constexpr std::string_view kTables[] = {"units", "meter_points", "meters"};
  // Every byte value maps to a table: 5 % 3 is 2, which picks meters.
  const std::string_view table = kTables[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto preview = planImport(table, text, House());
  if (preview) {
    int accepted = 0;
    for (const auto& row : preview->Rows) accepted += row.OK();
    if (accepted != preview->Accept) __builtin_trap();
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  for (std::string_view s : {"\x00ID;Name;AreaM2\nW1;EG;50\nW2;\"OG; rechts\";61,5\n",
                             "\x01ID;UnitID;Room;Kind\nP2;W1;Küche;Kaltwasser\n",
                             "\x02number;meter_point_id;aes_key;installed_at\n87654321;P;00 01 02;2024-13-01\n",
                             "\x00\xef\xbb\xbfID,Name\r\n\"a\"\"b\",c\r\n"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
