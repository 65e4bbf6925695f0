/*
 * These tests push typed form values through the edit functions and check the resulting master
 * data or the German error text. Most go through Changed, which takes a starting house and a
 * lambda holding the edit and yields either the changed data or an error, including one found by
 * validation after the edit itself. The building and key tests call the form functions directly on
 * one local house instead. SmallHouse supplies the starting data, so its IDs, dates and list
 * positions are part of what is expected here.
 */
#include "orvanta/masterdata/edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::masterdata {
namespace {

using ::testing::HasSubstr;

// The pointer refers into md.Meters, so md must outlive it. An unknown number gives nullptr, and
// the tests dereference the result unchecked, so a lost meter crashes the test instead of failing
// an expectation.
const Meter* Find(const MasterData& md, std::string_view number) {
  for (const auto& m : md.Meters) {
    if (m.Number == number) return &m;
  }
  return nullptr;
}

TEST(Edit, RenamingAUnitCarriesItsMeterPointsAndTenants) {
  const auto changed = Changed(SmallHouse(), [](MasterData& md) {
    // The second value is the ID before the edit, which tells a rename from a new unit. Blanks
    // around the new ID are dropped and the decimal comma is read, so " W11 " and "72,5" become
    // W11 and 72.5.
    return SaveUnit(md, {" W11 ", "W1", "Erdgeschoss", "72,5"});
  });
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->Units[0].ID, "W11");
  EXPECT_EQ(changed->Units[0].AreaM2, 72.5);
  EXPECT_EQ(changed->MeterPoints[0].UnitID, "W11");
  EXPECT_EQ(changed->MeterPoints[1].UnitID, "W11");
  EXPECT_EQ(changed->Accesses[0].UnitID, "W11");
  // The third place belongs to the other unit and must not be swept along.
  EXPECT_EQ(changed->MeterPoints[2].UnitID, "W2");
}

TEST(Edit, RenamingAMeterPointCarriesItsMeters) {
  const auto changed = Changed(SmallHouse(), [](MasterData& md) {
    return SaveMeterPoint(md, {"W2-HEIZ", "W2-HKV", "W2", "Wohnen", "heating"});
  });
  ASSERT_TRUE(changed) << changed.error().Text();
  // Both the removed meter and its successor follow the place, so its history stays in one piece.
  EXPECT_EQ(Find(*changed, "10000003")->MeterPointID, "W2-HEIZ");
  EXPECT_EQ(Find(*changed, "10000004")->MeterPointID, "W2-HEIZ");
}

TEST(Edit, AMeterWithoutRemovalBeforeANewOneIsRefusedByValidation) {
  const auto changed = Changed(SmallHouse(), [](MasterData& md) {
    MeterForm f;
    // This place already holds 10000001, which has no removal date, so a second meter there needs
    // the first one closed off.
    f.MeterPointID = "W1-HKV";
    f.Number = "10000009";
    f.InstalledAt = "01.06.2025";
    return SaveMeter(md, f);
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(),
            "Prüfung fehlgeschlagen: meter point \"W1-HKV\": meter \"10000001\" was never closed off (no removal date) "
            "before meter \"10000009\" was installed");
}

TEST(Edit, SwapOnTheInstallationDayIsAcceptedADayEarlierIsNot) {
  // The day equals the installation day of 10000002, the earliest one allowed. The key mixes
  // blanks and a hyphen to show that separators are ignored.
  SwapForm f{"W1-WW", "1.1.2023", "12,5", "10000010", "00112233 44556677-8899aabb ccddeeff", "0", "", "12"};
  const auto changed = Changed(SmallHouse(), [&](MasterData& md) { return SwapMeter(md, f); });
  ASSERT_TRUE(changed) << changed.error().Text();
  const Meter* outgoing = Find(*changed, "10000002");
  EXPECT_EQ(outgoing->RemovedAt, D("2023-01-01"));
  // Water is typed in cubic metres but stored in whole litres: 12,5 times 1000 is 12500.
  EXPECT_EQ(outgoing->EndReading, 12500);  // litres
  const Meter* incoming = Find(*changed, "10000010");
  EXPECT_EQ(incoming->InstalledAt, D("2023-01-01"));
  EXPECT_EQ(incoming->MeterPointID, "W1-WW");
  EXPECT_EQ(keyText(incoming->AESKey), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(incoming->FreezeMonth, 12);
  EXPECT_EQ(incoming->Factor, 0);  // nothing inherited by the server

  // The lambda captures the form by reference, and each call starts from a new SmallHouse, so only
  // the day differs from the accepted swap.
  f.Day = "31.12.2022";
  const auto early = Changed(SmallHouse(), [&](MasterData& md) { return SwapMeter(md, f); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "Der Wechseltag liegt vor dem Einbau von 10000002.");
}

TEST(Edit, MovingARemovalDayMovesTheSuccessorsInstallation) {
  MeterForm f;
  f.OriginalNumber = "10000003";
  f.Number = "10000003";
  // In the fixture 10000003 goes and 10000004 comes on 2024-05-10. Moving only the removal to May
  // 12 would leave both meters installed for two days, so the successor's date has to move too.
  f.RemovedAt = "12.05.2024";
  f.EndReading = "100";
  const auto changed = Changed(SmallHouse(), [&](MasterData& md) { return SaveMeter(md, f); });
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(Find(*changed, "10000003")->RemovedAt, D("2024-05-12"));
  EXPECT_EQ(Find(*changed, "10000004")->InstalledAt, D("2024-05-12"));
  EXPECT_EQ(Find(*changed, "10000003")->MeterPointID, "W2-HKV");  // the place stays when none is sent
}

TEST(Edit, DeletingAMeterInTheMiddleOfAChainLeavesAGap) {
  MasterData md = SmallHouse();
  // The chain becomes 10000003 until 2024-05-10, 10000004 until 2025-01-01, then 10000006. Without
  // the middle meter nothing covers the time between those two dates.
  md.Meters[3] = M("10000004", "W2-HKV", "2024-05-10", "2025-01-01");
  md.Meters.push_back(M("10000006", "W2-HKV", "2025-01-01"));
  // The chain has to be valid beforehand, so that the refusal below can only come from the
  // deletion.
  ASSERT_TRUE(Validate(md).Errors.empty());
  const auto changed = Changed(md, [](MasterData& c) { return DeleteMeter(c, "10000004"); });
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().Text(), HasSubstr("gap between meter \"10000003\"'s removal (2024-05-10)"));
}

TEST(Edit, Building) {
  MasterData md = SmallHouse();
  ASSERT_TRUE(SaveBuilding(md, {"Lindenweg 4a", "0.85", "125", "Compact"}));
  EXPECT_EQ(md.Building.Name, "Lindenweg 4a");
  EXPECT_EQ(md.Building.HeatingKWhPerUnit, 0.85);
  EXPECT_FALSE(md.Building.UVICompact);  // only "compact" switches it on
  ASSERT_TRUE(SaveBuilding(md, {"", "1", "58", "compact"}));
  EXPECT_TRUE(md.Building.UVICompact);
  for (const char* bad : {"-1", "x", "nan", "inf", ""}) {
    EXPECT_EQ(SaveBuilding(md, {"", bad, "58", ""}).error().Text(), "Ungültiger Umrechnungsfaktor Heizung.") << bad;
  }
  // The heating factor is valid here, so the message must come from the hot water check.
  EXPECT_EQ(SaveBuilding(md, {"", "1", "-0.5", ""}).error().Text(), "Ungültiger Umrechnungsfaktor Warmwasser.");
}

TEST(Edit, MeterPointIDsAndKeysAsTyped) {
  MasterData md = SmallHouse();
  MeterForm f;
  f.MeterPointID = "W1-WW";
  f.Number = "10000011";
  // Upper case, blanks and hyphens are accepted, and each spelling must end as the same 32
  // lower-case digits.
  for (const char* key : {"00112233445566778899AABBCCDDEEFF", " 0011 2233 4455 6677 8899 aabb ccdd eeff ",
                          "00112233-44556677-8899aabb-ccddeeff"}) {
    f.AESKey = key;
    const auto m = meterFromForm(md, f, "", kHotWater);
    ASSERT_TRUE(m) << key;
    EXPECT_EQ(keyText(m->AESKey), "00112233445566778899aabbccddeeff");
  }
  f.AESKey = "0011";
  EXPECT_EQ(meterFromForm(md, f, "", kHotWater).error().Text(),
            "Der AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein.");
}

}  // namespace
}  // namespace orvanta::masterdata
