// orvanta-demo-gen --out FOLDER --password PASSWORD
// orvanta-demo-gen --masterdata-json FILE
//
// Writes the demo house's archive.db (one telegram per meter and received
// day) and masterdata.enc (its master data, sealed with the password).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "demo_house.h"
#include "orvanta/archive/store.h"
#include "seal.h"

namespace fs = std::filesystem;
using namespace orvanta;

// Exit codes: 0 when the output is written, 1 when the store, the export or the sealing fails, 2
// when the options do not suffice. With --masterdata-json the other options are not looked at.
int main(int argc, char** argv) {
  std::string out, password, json;
  // Options are read as pairs of name and value. A name at the very end has no partner and is not
  // read: after "--out x --password" the password is still empty and the usage text follows.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--out") out = argv[i + 1];
    if (opt == "--password") password = argv[i + 1];
    if (opt == "--masterdata-json") json = argv[i + 1];
  }
  const demo::DemoHouse house = demo::BuildDemoHouse();
  if (!json.empty()) {
    // The demo master data in the clear, for tests that give a house of their own the demo meters.
    std::ofstream(json) << masterdata::ToJSON(house.MasterData);
    return 0;
  }
  if (out.empty() || password.empty()) {
    std::cerr << "usage: orvanta-demo-gen --out FOLDER --password PASSWORD | --masterdata-json FILE\n";
    return 2;
  }
  const fs::path work = fs::path(out) / "work";
  // Entries of an earlier run would otherwise mix with those inserted below.
  fs::remove_all(work);
  auto store = archive::OpenStore((work / "archive.db").string());
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  std::vector<archive::Entry> entries;
  for (const demo::DemoMeter& m : house.Meters) {
    // A meter's walk is cut to its own time in the house: from its installation, if known, to its
    // removal, if any.
    const telegram::Day from = m.Meter.InstalledAt.Empty() ? house.First : m.Meter.InstalledAt;
    const telegram::Day to = m.Meter.RemovedAt ? *m.Meter.RemovedAt : house.Last;
    demo::MeterWalk walk(m, from);
    for (;;) {
      const demo::Registers r = walk.Next();
      if (demo::Received(m, walk.Day())) {
        // For a register that is not negative this value lies between -60 and -82: a register of
        // 50 gives 50 % 23 = 4 and so -64.
        entries.push_back({m.Meter.Number, walk.Day(), demo::ReceptionTime(m, walk.Day()), -60 - static_cast<int>(r.Current % 23),
                           HexEncode(demo::TelegramFor(m, walk.Day(), r))});
      }
      // Tested after the day was handled, so the last day is included. The walk ends only on
      // exactly this day, so `to` must not lie before `from`.
      if (walk.Day() == to) break;
    }
  }
  if (auto done = (*store)->InsertHistoricalAll(entries); !done) {
    std::cerr << done.error().Text() << "\n";
    return 1;
  }
  const std::string archivePath = (fs::path(out) / "archive.db").string();
  fs::remove(archivePath);
  auto exported = (*store)->ExportRange(house.First, house.Last, archivePath);
  // The store is closed before its folder is deleted, since an open file may block the removal.
  // The export's result is looked at only afterwards, so that the work folder goes on failure too.
  store->reset();
  fs::remove_all(work);
  if (!exported) {
    std::cerr << exported.error().Text() << "\n";
    return 1;
  }
  auto sealed = tools::SealMasterData(masterdata::ToJSON(house.MasterData), password);
  if (!sealed) {
    std::cerr << sealed.error().Text() << "\n";
    return 1;
  }
  std::ofstream((fs::path(out) / "masterdata.enc").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  std::cout << "orvanta-demo-gen: " << *exported << " telegrams of " << house.Meters.size() << " meters\n";
  return 0;
}
