#pragma once

// Changes of single records as the master data page makes them: each works
// on a copy, and `Changed` validates the whole copy before it may be saved.
// Failures carry the message for the user.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

struct UnitForm {
  std::string ID, OriginalID, Name, Area;
};
struct MeterPointForm {
  std::string ID, OriginalID, UnitID, Room, Kind;
};
struct MeterForm {
  std::string OriginalNumber, MeterPointID, Number, AESKey, InstalledAt, StartReading, Factor, FreezeMonth,
      RemovedAt, EndReading;
};
struct SwapForm {
  std::string MeterPointID, Day, OutgoingEndReading, Number, AESKey, StartReading, Factor, FreezeMonth;
};
struct BuildingForm {
  std::string Name, HeatingKWhPerUnit, HotWaterKWhPerM3, UVIFormat;
};

// A copy of `stored` with `change` applied and validated: the change's
// message, or "Prüfung fehlgeschlagen: " with every validation error.
Result<MasterData> Changed(const MasterData& stored, const std::function<Status(MasterData&)>& change);

Status SaveBuilding(MasterData& md, const BuildingForm& form);
Status SaveUnit(MasterData& md, UnitForm form);
Status DeleteUnit(MasterData& md, std::string_view id);
Status SaveMeterPoint(MasterData& md, MeterPointForm form);
Status DeleteMeterPoint(MasterData& md, std::string_view id);
Status SaveMeter(MasterData& md, const MeterForm& form);
Status DeleteMeter(MasterData& md, std::string_view number);
Status SwapMeter(MasterData& md, const SwapForm& form);

// The meter a form describes (its meter point left to the caller);
// `numberBefore` is empty for a new meter.
Result<Meter> meterFromForm(const MasterData& md, const MeterForm& form, std::string_view numberBefore, Kind kind);

// A meter from a table row (its number and place taken as they are); the
// messages begin with "Zähler " and the number.
Result<Meter> meterFromRow(const MeterForm& row, Kind kind);

// The kind of a meter point, kind 0 when there is no such meter point.
Kind kindOf(const MasterData& md, std::string_view meterPointID);

}  // namespace orvanta::masterdata
