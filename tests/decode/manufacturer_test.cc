#include <gtest/gtest.h>

#include "orvanta/decode/decode.h"

namespace orvanta::decode {
namespace {

Bytes Techem(std::size_t size = 51) {
  Bytes t(size, 0x00);
  t[12] = 0x81;  // date word 0x3181: 1 December 2024
  t[13] = 0x31;
  t[14] = 0x10;
  t[15] = 0x00;
  t[18] = 0x39;
  t[19] = 0x05;
  return t;
}

TEST(Techem, ValuesAndBillingDate) {
  ManufacturerValue v = ManufacturerSpecific("TCH", Techem());
  EXPECT_TRUE(v.Found);
  EXPECT_EQ(v.Reading, (Reading{1337, Unit::HeatCostAllocator}));
  EXPECT_FALSE(ManufacturerSpecific("TCH", Techem(52)).Found);
  ManufacturerBilling b = ManufacturerBillingReset("TCH", Techem());
  EXPECT_TRUE(b.Found);
  EXPECT_EQ(b.Reset.Reading.Value, 16);
  EXPECT_TRUE(b.Reset.HasDate);
  EXPECT_EQ(b.Reset.Date, (Date{1, 12, 2024}));
  Bytes undated = Techem();
  undated[12] = undated[13] = 0;
  EXPECT_FALSE(ManufacturerBillingReset("TCH", undated).Reset.HasDate);
  EXPECT_TRUE(ManufacturerBillingReset("TCH", undated).Found);
}

TEST(Techem, Patch) {
  Bytes t = Techem();
  EXPECT_EQ(PatchManufacturerSpecific("TCH", t, 70000).error().Text(), "decode: value 70000 does not fit in a 16-bit reading");
  ASSERT_EQ(PatchManufacturerSpecific("TCH", t, 0).value(), true);
  EXPECT_EQ(t[18], 0);
  EXPECT_EQ(t[19], 0);
  Bytes longer = Techem(52);
  EXPECT_EQ(PatchManufacturerSpecific("TCH", longer, 1).error().Text(), "decode: techem HCA frame must be 51 bytes, got 52");
}

Bytes QundisRecords(std::uint8_t scale = 0x06) {
  Bytes d{0x0D, 0xFF, 0x5F, 0x35};
  Bytes block(53, 0x00);
  block[1] = 0x82;
  block[7] = 0x07;
  block[8] = 0xC0;
  block[9] = scale;
  block[12] = 0x21;
  block[13] = 0x43;
  block[14] = 0x00;
  d.insert(d.end(), block.begin(), block.end());
  return d;
}

TEST(Qundis, HeatBlock) {
  Bytes data = QundisRecords();
  Records r = walkRecords(data);
  ASSERT_FALSE(r.Err);
  ManufacturerValue v = ManufacturerRecordValue("QDS", r.List);
  EXPECT_TRUE(v.Found);
  EXPECT_EQ(v.Reading, (Reading{4321, Unit::KWh}));
  ASSERT_TRUE(v.Field.Overwrite(data, 5000));
  EXPECT_EQ(ManufacturerRecordValue("QDS", walkRecords(data).List).Reading.Value, 5000);
  Bytes other = QundisRecords(0x07);
  EXPECT_FALSE(ManufacturerRecordValue("QDS", walkRecords(other).List).Found);
}

TEST(Registries, UnknownCodes) {
  EXPECT_FALSE(ManufacturerSpecific("ABC", Techem()).Found);
  EXPECT_FALSE(ManufacturerBillingReset("ABC", Techem()).Found);
  Bytes data = QundisRecords();
  EXPECT_FALSE(ManufacturerRecordValue("ABC", walkRecords(data).List).Found);
  Bytes t = Techem();
  EXPECT_EQ(PatchManufacturerSpecific("ABC", t, 1).value(), false);
}

}  // namespace
}  // namespace orvanta::decode
