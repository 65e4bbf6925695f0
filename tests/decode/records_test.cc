#include <gtest/gtest.h>

#include "orvanta/decode/decode.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::decode {
namespace {

// Records view the bytes they were read from; the test keeps those alive.
struct Walked {
  Bytes data;
  Records records;
  explicit Walked(Bytes bytes) : data(std::move(bytes)), records(walkRecords(data)) {}
};

TEST(Records, ValuesAfterTheCheckBytes) {
  struct Case {
    const char* name;
    Bytes data;
    std::optional<Reading> current;
    Encoding encoding = Encoding::Unknown;
  };
  const Case cases[] = {
      {"BCD litres", {0x2F, 0x2F, 0x0C, 0x13, 0x78, 0x56, 0x34, 0x12}, Reading{12345678, Unit::Liters}, Encoding::BCD},
      {"binary HCA", {0x04, 0x6E, 0x10, 0x27, 0x00, 0x00}, Reading{10000, Unit::HeatCostAllocator}, Encoding::Binary},
      {"HCA wins over energy", {0x04, 0x06, 0x05, 0x00, 0x00, 0x00, 0x02, 0x6E, 0x07, 0x00},
       Reading{7, Unit::HeatCostAllocator}, Encoding::Binary},
      {"all ones 3 bytes", {0x03, 0x13, 0xFF, 0xFF, 0xFF}, Reading{16777215, Unit::Liters}, Encoding::Binary},
      {"bad nibble ends the search",
       {0x0C, 0x6E, 0x78, 0x56, 0x3A, 0x12, 0x0C, 0x13, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
      {"storage 1 only", {0x4C, 0x13, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
      {"with DIFE", {0x8C, 0x10, 0x13, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
      {"10-litre scale is no value", {0x0C, 0x14, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
      {"8 bytes up to 2^63-1", {0x07, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       Reading{9223372036854775807, Unit::Liters}, Encoding::Binary},
      {"8 bytes of 2^63 and above are no register value", {0x07, 0x13, 0, 0, 0, 0, 0, 0, 0, 0x80}, std::nullopt},
  };
  for (const Case& c : cases) {
    Walked w(c.data);
    const Records& r = w.records;
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err->Text();
    Value v = CurrentValueField(r.List);
    EXPECT_EQ(v.Found, c.current.has_value()) << c.name;
    if (c.current) {
      EXPECT_EQ(v.Reading, *c.current) << c.name;
      EXPECT_EQ(v.Field.Encoding, c.encoding) << c.name;
    }
  }
  Walked billing(Bytes{0x4C, 0x13, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(BillingResetValue(billing.records.List).Reading.Value, 1);
  Walked withDIFE(Bytes{0x8C, 0x10, 0x13, 0x01, 0x00, 0x00, 0x00});
  EXPECT_FALSE(BillingResetValue(withDIFE.records.List).Found);
}

TEST(Records, WalkFaults) {
  Walked w(Bytes{0x02, 0x6E, 0x05, 0x00, 0x04, 0x13, 0x01});
  const Records& cut = w.records;
  ASSERT_TRUE(cut.Err);
  EXPECT_TRUE(cut.Err->Is(errShortRecord));
  ASSERT_EQ(cut.List.size(), 1u);
  EXPECT_EQ(CurrentValue(cut.List).Reading.Value, 5);

  EXPECT_TRUE(Walked(Bytes{0x0D, 0x13, 0xF5}).records.Err->Is(errReservedVariableLength));
  EXPECT_EQ(Walked(Bytes{0x3F, 0x13}).records.Err->Text(), "decode: unsupported DIF data field");
  EXPECT_FALSE(Walked(Bytes{0x2F, 0x2F, 0x7F}).records.Err);  // fillers and the global readout mark

  Walked wv(Bytes{0x02, 0x6E, 0x05, 0x00, 0x0F, 0x01, 0x02, 0x03});
  const Records& vendor = wv.records;
  ASSERT_FALSE(vendor.Err);
  ASSERT_EQ(vendor.List.size(), 2u);
  EXPECT_EQ(vendor.List[1].Data.size(), 3u);

  for (auto [lvar, len] : {std::pair{0xBF, 191}, {0xC5, 5}, {0xD5, 5}, {0xE5, 5}, {0xF2, 8}}) {
    EXPECT_EQ(lvarLength(static_cast<std::uint8_t>(lvar)), len);
  }
  EXPECT_FALSE(lvarLength(0xF5));
}

TEST(Records, StandardFromTheTelegram) {
  const Bytes t = testsupport::TelegramBuilder().ShortHeader(1, 0, 0).Record({0x0B}, {0x6E}, {0x45, 0x23, 0x01}).Build();
  Records r = Standard(t[10], t);
  EXPECT_TRUE(r.Standard);
  EXPECT_EQ(CurrentValue(r.List).Reading.Value, 12345);
  EXPECT_FALSE(Standard(0xA2, t).Standard);
  Bytes cut(t.begin(), t.begin() + 13);
  Records shortOne = Standard(0x7A, cut);
  EXPECT_TRUE(shortOne.Standard);
  EXPECT_EQ(shortOne.Err->Text(), "decode: telegram shorter than its transport header");
}

TEST(Records, DatesAndFlags) {
  EXPECT_EQ(decodeDateG(Bytes{0x1F, 0x3C}).value(), (Date{31, 12, 2024}));
  EXPECT_EQ(decodeDateG(Bytes{0x1F, 0x32}).error().Text(), "decode: type G date 1F 32 is not a valid date");
  EXPECT_EQ(decodeDateG(Bytes{0xFF, 0xFF}).error().Text(), "decode: type G date FF FF is not a valid date");
  EXPECT_EQ(decodeDateG(Bytes{0x01}).error().Text(), "decode: type G date needs 2 bytes, got 1");
  EXPECT_EQ(decodeDateG(Bytes{0x1D, 0x32}).value(), (Date{29, 2, 2024}));
  Walked w(Bytes{0x42, 0x6C, 0x1F, 0x3C, 0x02, 0xFD, 0x17, 0x00, 0x01, 0x07, 0x79, 1, 2, 3, 4, 5, 6, 7, 0x08});
  const Records& r = w.records;
  DateLookup date = BillingResetDate(r.List);
  EXPECT_TRUE(date.Found);
  EXPECT_EQ(date.Date, (Date{31, 12, 2024}));
  EXPECT_TRUE(ErrorFlagsSet(r.List));
  EXPECT_EQ(EnhancedMedium(r.List), 0x08);
  EXPECT_FALSE(ErrorFlagsSet(Walked(Bytes{0x02, 0xFD, 0x17, 0x00, 0x00}).records.List));
  for (auto [status, error] : {std::pair{0x00, false}, {0x01, false}, {0x02, true}, {0x03, true}, {0x04, true},
                               {0x08, true}, {0x10, true}, {0x20, false}, {0xE1, false}}) {
    EXPECT_EQ(StatusReportsError(static_cast<std::uint8_t>(status)), error) << status;
  }
}

TEST(Field, Overwrite) {
  Bytes payload{0x0C, 0x13, 0x00, 0x00, 0x00, 0x00, 0x04, 0x6E, 0x00, 0x00, 0x00, 0x00};
  Records r = walkRecords(payload);
  Field bcd = CurrentValueField({r.List[0]}).Field;
  ASSERT_TRUE(bcd.Overwrite(payload, 12345678));
  EXPECT_EQ(Bytes(payload.begin() + 2, payload.begin() + 6), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(bcd.Overwrite(payload, 100000000).error().Text(), "decode: value 100000000 does not fit in 4 BCD bytes");
  EXPECT_EQ(bcd.Overwrite(payload, -1).error().Text(), "decode: value must not be negative");
  Field binary = CurrentValueField({r.List[1]}).Field;
  ASSERT_TRUE(binary.Overwrite(payload, 0x01020304));
  EXPECT_EQ(Bytes(payload.begin() + 8, payload.end()), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(encodeUintLE(256, 1).error().Text(), "decode: value 256 does not fit in 1 bytes");
  EXPECT_EQ((Field{binary.Data, Encoding::Unknown}).Overwrite(payload, 1).error().Text(),
            "decode: cannot write a value in encoding unknown");
}

}  // namespace
}  // namespace orvanta::decode
