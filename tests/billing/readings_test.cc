/*
 * Checks how single readings are taken from archived telegrams: the latest usable day before a
 * target, the value frozen at a billing date, the error status, and the meters that are received
 * but not in the master data. Most tests build a telegram, encrypted where the key matters, file
 * it as hex under a day and then search the store. They draw the line between telegrams that are
 * skipped, because they do not open or decode, and damaged rows, which stop the search with an
 * error. One test runs a published example through parsing, decryption and decoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctz/civil_time.h>
#include <filesystem>

#include "orvanta/billing/readings.h"
#include "orvanta/crypto/telegram.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::billing {
namespace {

using testsupport::TelegramBuilder;

Day D(std::string_view s) { return telegram::ParseDay(s).value(); }

const masterdata::AESKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A water meter telegram, mode 5 under kKey: current litres, the billing
// value and (when given) its date.
Bytes WaterTelegram(std::int64_t litres, std::int64_t billing, std::optional<std::array<std::uint8_t, 2>> date,
                    std::uint8_t status = 0) {
  // The leading pair 2F 2F is how a reader recognises that mode 5 decryption worked. The same byte
  // fills the data up to a multiple of 16, as the cipher takes whole blocks only.
  Bytes data{0x2F, 0x2F, 0x04, 0x13};
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(litres >> (8 * i)));
  data.insert(data.end(), {0x44, 0x13});
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(billing >> (8 * i)));
  if (date) data.insert(data.end(), {0x42, 0x6C, (*date)[0], (*date)[1]});
  while (data.size() % 16) data.push_back(0x2F);
  // The configuration word holds the mode and the number of blocks. Without a date the 14 bytes
  // fill up to 16, one block, giving 0x0510; with a date 18 bytes become 32, giving 0x0520.
  const Bytes plain = TelegramBuilder().Manufacturer("ZRI").Meter("12345678").Medium(0x07)
                          .ShortHeader(0x11, status, static_cast<std::uint16_t>(0x0500 | (data.size() / 16) << 4))
                          .Append(data).Build();
  return crypto::Encrypt(telegram::ParseWMBus(plain).value(), plain, kKey).value();
}

class ReadingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-billing-" + std::to_string(::getpid()));
    // The folder name is the same for all tests of a process, so each one must start by clearing
    // it.
    std::filesystem::remove_all(dir_);
    store_ = archive::OpenStore((dir_ / "archive.db").string()).value();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Put(std::string_view day, const Bytes& telegram) {
    // Filing a second telegram for the same meter and day replaces the first, which the billing
    // reset test relies on.
    archive::Entry e{"12345678", D(day), Instant(std::chrono::seconds(1700000000)), -70, HexEncode(telegram)};
    ASSERT_TRUE(store_->Correct(e));
  }
  // Takes the text unchecked, so that a test can store rows that are not valid hex or not a
  // telegram.
  void PutHex(std::string_view day, std::string hex) {
    ASSERT_TRUE(store_->Correct({"12345678", D(day), Instant(std::chrono::seconds(1700000000)), -70, std::move(hex)}));
  }
  std::filesystem::path dir_;
  std::unique_ptr<archive::Store> store_;
};

TEST_F(ReadingsTest, FindReadingTakesTheLatestReadableDayInTheWindow) {
  Put("2024-01-30", WaterTelegram(1000, 0, std::nullopt));
  Put("2024-01-31", WaterTelegram(1100, 0, std::nullopt));
  auto v = FindReading(*store_, "12345678", kKey, D("2024-01-31"), 5).value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Value, 1100);
  EXPECT_EQ(v->Day, D("2024-01-31"));

  masterdata::AESKey other = kKey;
  other[0] = 0;
  // These 32 bytes do not decrypt to the expected leading pair under kKey, so the day counts as
  // unreadable and the search goes on to the day before.
  Put("2024-02-29", TelegramBuilder().Meter("12345678").ShortHeader(1, 0, 0x0520).Append(Bytes(32, 0x77)).Build());
  Put("2024-02-28", WaterTelegram(1500, 0, std::nullopt));
  auto fallback = FindReading(*store_, "12345678", kKey, D("2024-02-29"), 5).value();
  EXPECT_EQ(fallback->Day, D("2024-02-28"));  // the target day's telegram does not open

  // Lookback 0 means 5 days: 5 days before is used, 6 is not.
  EXPECT_EQ(FindReading(*store_, "12345678", kKey, D("2024-02-05"), 0).value()->Day, D("2024-01-31"));
  EXPECT_FALSE(FindReading(*store_, "12345678", kKey, D("2024-02-06"), 0).value());
  // Under a wrong key no day opens. That is an empty result, not an error.
  EXPECT_FALSE(FindReading(*store_, "12345678", other, D("2024-01-31"), 5).value());
}

TEST_F(ReadingsTest, DamagedRowsStopTheSearchWithMeterAndDay) {
  PutHex("2024-03-01", "zz");
  auto bad = FindReading(*store_, "12345678", kKey, D("2024-03-01"), 5);
  // A row that is not hex is damage in the archive, so the search reports it instead of quietly
  // using an older day.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "billing: meter 12345678, day 2024-03-01: invalid archived hex: encoding/hex: invalid byte: U+007A \"z\"");
  PutHex("2024-03-02", "0a44");
  // This is valid hex but only two bytes long. The row of the day before is damaged as well, yet
  // the error names 2024-03-02, because the search runs backwards from the target and stops at the
  // first damage.
  EXPECT_EQ(FindReading(*store_, "12345678", kKey, D("2024-03-02"), 5).error().Text(),
            "billing: meter 12345678, day 2024-03-02: invalid archived telegram: telegram: frame shorter than header");
  // Decrypted but cut inside a record: undecodable, so the day before is taken.
  Bytes cut = TelegramBuilder().Meter("12345678").ShortHeader(1, 0, 0).Append(Bytes{0x04, 0x13, 0x01}).Build();
  Put("2024-04-02", cut);
  Put("2024-04-01", WaterTelegram(7, 0, std::nullopt));
  EXPECT_EQ(FindReading(*store_, "12345678", kKey, D("2024-04-02"), 5).value()->Value, 7);
  archive::Entry entry{"12345678", D("2024-04-02"), {}, 0, HexEncode(cut)};
  auto undecodable = ReadValue(entry, kKey);
  ASSERT_FALSE(undecodable);
  // ReadValue names this case with an error of its own, which lets FindReading tell it from damage
  // and go on to the day before.
  EXPECT_TRUE(undecodable.error().Is(errUndecodable));
  EXPECT_EQ(undecodable.error().Text(), "telegram content not decodable: decode: payload ends in the middle of a data record");
}

TEST_F(ReadingsTest, BillingResetLooksForwardForItsDate) {
  // The low five bits of the first byte are the day, 0x1F = 31, and the low four bits of the
  // second the month, 0xC = 12. The remaining bits form the year: 3 × 8 + 0 = 24.
  const std::array<std::uint8_t, 2> dec31{0x1F, 0x3C};  // 2024-12-31
  const std::array<std::uint8_t, 2> nov30{0x1E, 0x3B};  // 2024-11-30
  Put("2025-01-10", WaterTelegram(900, 850, dec31));
  // The search runs forward, as a meter sends the frozen value only after the date. The result is
  // the billing value of 850, not the current 900.
  auto found = FindBillingReset(*store_, "12345678", kKey, D("2024-12-31"), 45).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Value, 850);
  EXPECT_EQ(found->Meter, "12345678");
  EXPECT_TRUE(found->HasDate);

  Put("2025-01-05", WaterTelegram(900, 700, nov30));
  // The telegram of 10 January still carries the right date, but the first one found after the
  // billing date decides.
  EXPECT_FALSE(FindBillingReset(*store_, "12345678", kKey, D("2024-12-31"), 45).value());  // another date first

  Put("2025-01-05", WaterTelegram(900, 640, std::nullopt));
  // A billing value without a date is accepted. A range of 0 stands for a default that reaches at
  // least the five days to 5 January; a range of 4 ends one day short of it.
  EXPECT_EQ(FindBillingReset(*store_, "12345678", kKey, D("2024-12-31"), 0).value()->Value, 640);
  EXPECT_FALSE(FindBillingReset(*store_, "12345678", kKey, D("2024-12-31"), 4).value());
}

TEST_F(ReadingsTest, ErrorReports) {
  // Not every status bit is an error: 0x01 and 0x20 are set here and must not be reported.
  for (auto [status, error] : {std::pair{0x01, false}, {0x02, true}, {0x04, true}, {0x10, true}, {0x20, false}}) {
    archive::Entry e{"12345678", D("2024-01-01"), {}, 0, HexEncode(WaterTelegram(1, 1, std::nullopt, static_cast<std::uint8_t>(status)))};
    EXPECT_EQ(EntryReportsError(e, kKey), error) << status;
  }
  // A meter with no telegrams at all reports no error, and the call itself still succeeds.
  EXPECT_EQ(MeterReportsError(*store_, "12345678", kKey).value(), false);
  Put("2024-05-01", WaterTelegram(1, 1, std::nullopt, 0x04));
  EXPECT_EQ(MeterReportsError(*store_, "12345678", kKey).value(), true);
}

// The security mode 5 example of the OMS specification (Volume 2, annex N;
// also EN 13757-3:2003 table P.1), as used by public wM-Bus decoders' tests:
// an Elster gas meter 12345678 under the key 0102…0E0F11. Its volume is in
// 10-litre steps, which the evaluation does not read as a value.
TEST(PublishedTelegram, OMSModeFiveExample) {
  const Bytes raw = HexDecode("2E4493157856341233037A2A0020255923C95AAA26D1B2E7493B013EC4A6F6D3529B520EDFF0EA6DEFC99D6D69EBF3").value();
  // The last byte is 0x11 and not 16, so kKey would not open this telegram.
  const masterdata::AESKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x11};
  auto frame = telegram::ParseWMBus(raw).value();
  EXPECT_EQ(frame.MeterNumber().value(), "12345678");
  EXPECT_EQ(telegram::Manufacturer(frame.M), "ELS");
  crypto::DecryptResult d = crypto::Decrypt(frame, key);
  ASSERT_EQ(d.Outcome, crypto::Outcome::Decrypted);
  decode::Records records = decode::Standard(frame.CI, d.Payload);
  ASSERT_FALSE(records.Err);
  const decode::Record* volume = decode::findRecord(records.List, 0, 0x14);
  ASSERT_NE(volume, nullptr);
  // The stored number counts hundredths of a cubic metre: 2850427 × 0.01 = 28504.27.
  EXPECT_EQ(decode::decodeBCD(volume->Data), 2850427);  // 28504.27 m³
  // The telegram opens and decodes, so this is a success without a value, unlike the undecodable
  // case.
  EXPECT_FALSE(ReadValue({"12345678", D("2024-01-01"), {}, 0, HexEncode(raw)}, key).value());
  EXPECT_FALSE(decode::ErrorFlagsSet(records.List));
  EXPECT_EQ(deviceIdentity(raw, key).Manufacturer, "ELS");
  EXPECT_EQ(deviceIdentity(raw, key).Medium, 3);
}

TEST_F(ReadingsTest, DetectedMeters) {
  // Nine bytes are too short for a telegram; the identity then comes back blank instead of
  // failing.
  EXPECT_EQ(deviceIdentity(Bytes(9, 0), {}).Medium, 0);
  EXPECT_EQ(deviceIdentity(Bytes(9, 0), {}).Manufacturer, "");
  auto put = [&](std::string meter, std::uint8_t medium) {
    Bytes t = TelegramBuilder().Meter(meter).Medium(medium).ShortHeader(1, 0, 0).Build();
    ASSERT_TRUE(store_->Correct({meter, D("2026-12-01"), {}, -70, HexEncode(t)}));
  };
  put("11111111", 98);
  put("22222222", 0x08);
  put("33333333", 0x42);
  masterdata::MasterData md;
  masterdata::Meter known;
  known.Number = "22222222";
  // A meter removed years ago still counts as known, so it must not turn up as newly detected.
  known.RemovedAt = D("2020-01-01");
  md.Meters = {known};
  auto found = detectedMeters(store_.get(), D("2026-12-15"), md);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Number, "11111111");
  EXPECT_TRUE(found[0].KindOK);
  EXPECT_EQ(found[0].Kind, masterdata::kHotWater);
  EXPECT_EQ(found[0].TypeName, "Warmwasser (nicht genormt)");
  EXPECT_EQ(found[0].LastSeen, "01.12.2026");
  // The medium 0x42 maps to no kind of meter, but the meter is still listed.
  EXPECT_FALSE(found[1].KindOK);
  // Without a store there is nothing to detect, and a null pointer is accepted.
  EXPECT_TRUE(detectedMeters(nullptr, D("2026-12-15"), md).empty());
}

}  // namespace
}  // namespace orvanta::billing
