/*
 * Checks how a telegram's bytes are split into a frame, and the tables that turn its codes into
 * text. The inputs come from TelegramBuilder and are then cut or altered at fixed byte positions,
 * so the tests depend on its layout: ten link layer bytes, the CI field at index 10, then the
 * header. ParseWMBus must reject short frames and bad meter numbers itself.
 * IdentifyTransportHeader is tested separately on the offsets it returns.
 */
#include <gtest/gtest.h>

#include "orvanta/testsupport/builders.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::telegram {
namespace {

using testsupport::TelegramBuilder;

// 15 bytes long: ten of the link layer, the CI field and four of the header.
Bytes Short() { return TelegramBuilder().Meter("12345678").ShortHeader(0x11, 0, 0x0500).Build(); }

TEST(Frame, FieldsOfAShortHeaderTelegram) {
  Bytes raw = TelegramBuilder().C(0x44).Manufacturer("QDS").Meter("12345678").Version(0x35)
                  .Medium(0x08).ShortHeader(0x11, 0, 0x0500).Record({0x0B}, {0x6E}, {1, 2, 3}).Build();
  // The frame points into raw, so raw must outlive it and stay unchanged while the frame is in
  // use.
  auto f = ParseWMBus(raw);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->L, raw.size() - 1);
  EXPECT_EQ(f->C, 0x44);
  EXPECT_EQ(f->M, 0x4493);
  EXPECT_EQ(Manufacturer(f->M), "QDS");
  EXPECT_EQ(f->Ver, 0x35);
  EXPECT_EQ(f->Med, 0x08);
  EXPECT_EQ(f->CI, 0x7A);
  EXPECT_EQ(f->Raw.data(), raw.data());        // a view, not a copy
  EXPECT_EQ(f->Rest.data(), raw.data() + 11);
  EXPECT_EQ(f->Rest.size(), raw.size() - 11);
  EXPECT_EQ(f->MeterNumber().value(), "12345678");
}

TEST(Frame, LengthRules) {
  Bytes eleven = Short();
  // Ten link layer bytes and the CI field are the minimum. The length byte still says 14 after the
  // cut, so parsing does not insist that it matches the buffer.
  eleven.resize(11);
  EXPECT_TRUE(ParseWMBus(eleven));
  Bytes ten = eleven;
  ten.resize(10);
  EXPECT_TRUE(ParseWMBus(ten).error().Is(ErrTooShort));
  EXPECT_TRUE(ParseWMBus({}).error().Is(ErrTooShort));

  Bytes long19 = TelegramBuilder().LongHeader("87654321", "TCH", 1, 7, 0, 0, 0).Build();
  // A long header needs eight more bytes, as the meter's identity at 11 to 18 must be complete; 11
  // + 8 is 19. The rest of the header may be missing.
  long19.resize(19);
  EXPECT_TRUE(ParseWMBus(long19));
  Bytes long18 = long19;
  long18.resize(18);
  auto err = ParseWMBus(long18);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrTooShort));
  EXPECT_EQ(err.error().Text(), "telegram: frame shorter than header");
}

TEST(Frame, NonBCDIdentificationMakesTheFrameUnparsable) {
  Bytes raw = Short();
  // Index 4 is the lowest pair of digits, after the length, C and manufacturer bytes.
  raw[4] = 0x7A;  // bytes 7A 56 34 12
  auto f = ParseWMBus(raw);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrMeterNumber));
  EXPECT_EQ(f.error().Text(), "telegram: invalid meter number (non-BCD digit)");
}

TEST(Frame, LongHeaderNamesTheMeter) {
  Bytes raw = TelegramBuilder().Manufacturer("QDS").Meter("11111111").Version(2).Medium(0x31)
                  .LongHeader("00012345", "TCH", 0x69, 0x07, 1, 0, 0x0510).Build();
  auto f = ParseWMBus(raw).value();
  // The number comes from the long header and not from the link layer's 11111111; the identity
  // below follows the same rule.
  EXPECT_EQ(f.MeterNumber().value(), "00012345");  // leading zeros kept
  Identity id = f.Identity();
  EXPECT_EQ(Manufacturer(id.M), "TCH");
  EXPECT_EQ(id.Ver, 0x69);
  EXPECT_EQ(id.Med, 0x07);
  EXPECT_EQ(f.M, 0x4493);  // the link layer stays as sent

  // A long header whose meter number is not BCD fails even though the link
  // layer address is fine.
  raw[11] = 0xAF;
  // Index 11 is the first identification byte of the long header, right after the CI field.
  EXPECT_TRUE(ParseWMBus(raw).error().Is(ErrMeterNumber));
}

TEST(Frame, TransportHeaderTable) {
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<TransportHeader> want;
  };
  // The numbers are the offsets of the configuration word, of the first byte after the header and
  // of the access number. Short header: CI at 10, access number 11, status 12, configuration word
  // 13, content from 15. An extended link puts three bytes in front, hence 16, 18 and 14. Without
  // a header the content follows the CI field directly and the access offset is -1.
  const Case cases[] = {
      {"long", TelegramBuilder().LongHeader("12345678", "QDS", 1, 8, 0, 0, 0).Build(),
       TransportHeader{true, 21, 23, 19}},
      {"short", Short(), TransportHeader{true, 13, 15, 11}},
      {"none", TelegramBuilder().NoHeader().Build(), TransportHeader{false, 0, 11, -1}},
      {"ell short", TelegramBuilder().ExtendedLink(0x20, 1).ShortHeader(1, 0, 0).Build(),
       TransportHeader{true, 16, 18, 14}},
      {"ell none", TelegramBuilder().ExtendedLink(0x20, 1).NoHeader().Build(),
       TransportHeader{false, 0, 14, -1}},
      {"ell long", TelegramBuilder().ExtendedLink(0x20, 1).LongHeader("12345678", "QDS", 1, 8, 0, 0, 0)
                       .Build(), std::nullopt},
      {"ell cut", TelegramBuilder().ExtendedLink(0x20, 1).Build(), std::nullopt},
      {"other ci", TelegramBuilder().CI(0xA0).Build(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdentifyTransportHeader(c.raw[10], c.raw), c.want) << c.name;
  }
}

TEST(Frame, ManufacturerSpecificCIRange) {
  // Both ends of the range, 0xA0 and 0xB7, belong to it.
  EXPECT_FALSE(ManufacturerSpecificCI(0x9F));
  EXPECT_TRUE(ManufacturerSpecificCI(0xA0));
  EXPECT_TRUE(ManufacturerSpecificCI(0xB7));
  EXPECT_FALSE(ManufacturerSpecificCI(0xB8));
}

TEST(Tables, ManufacturerCodes) {
  EXPECT_EQ(Manufacturer(0x4493), "QDS");
  // The reverse of ManufacturerField: 0x5068 splits into 20, 3 and 8, which are T, C and H. A
  // group of 0 becomes "@", the character before A.
  EXPECT_EQ(Manufacturer(0x5068), "TCH");
  EXPECT_EQ(Manufacturer(0x0000), "@@@");
  EXPECT_EQ(Manufacturer(testsupport::ManufacturerField("ZZZ")), "ZZZ");
}

TEST(Tables, ManufacturerNames) {
  ASSERT_TRUE(Init());
  EXPECT_EQ(ManufacturerName("QDS"), "Qundis GmbH");
  EXPECT_EQ(ManufacturerName("TCH"), "Techem");
  EXPECT_EQ(ManufacturerName("BRT")->substr(0, 10), "BEREKET TE");  // UTF-8 names survive
  EXPECT_EQ(ManufacturerName("KAM"), "Kamstrup Energi A/S");
  // A code that can be decoded need not have a name, and the lookup respects case.
  EXPECT_EQ(ManufacturerName("@@@"), std::nullopt);
  EXPECT_EQ(ManufacturerName("qds"), std::nullopt);
}

TEST(Tables, DeviceTypes) {
  auto hca = IdentifyDeviceType(0x08).value();
  EXPECT_EQ(hca.Abbr, "HKV");
  EXPECT_EQ(hca.Name, "Heizkostenverteiler");
  EXPECT_EQ(IdentifyDeviceType(0x80)->Name, "Heizkostenverteiler (Herstellervariante)");
  EXPECT_EQ(IdentifyDeviceType(0x72)->Abbr, "KW?");
  EXPECT_EQ(IdentifyDeviceType(0xF0)->Abbr, "SM?");
  EXPECT_FALSE(IdentifyDeviceType(0x0F));
  EXPECT_FALSE(IdentifyDeviceType(0xFF));
  int known = 0;
  // The counter is an int because an 8-bit one would wrap at 255 and never end the loop. The total
  // catches entries added or lost that the samples above miss.
  for (int med = 0; med < 256; ++med) known += IdentifyDeviceType(static_cast<std::uint8_t>(med)) ? 1 : 0;
  EXPECT_EQ(known, 40);
}

}  // namespace
}  // namespace orvanta::telegram
