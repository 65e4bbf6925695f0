/*
 * Gives each test an archive store of its own on disk, and the means to fill it and to describe
 * the meters around it. SetUp opens the store, Put packs values into a cleartext telegram and
 * files it under a meter and day, and Meter builds a master data record to go with it. The code
 * under test then reads through store_, until TearDown closes the store and deletes the folder.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvanta/billing/series.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::billing {

inline Day D(std::string_view s) { return telegram::ParseDay(s).value(); }

// An archive in a folder of its own, filled with cleartext telegrams.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep parallel runs out of each other's folder, and anything
    // left there is deleted before the store opens.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvanta-series-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    store_ = archive::OpenStore((dir_ / "archive.db").string()).value();
  }
  void TearDown() override {
    // The store is closed before its files are removed from under it.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A telegram with the current value (VIF 0x13 litres or 0x6E units) and,
  // when given, the value and type G date of the billing date.
  void Put(const std::string& meter, std::string_view day, std::int64_t value, std::uint8_t vif = 0x13,
           std::optional<std::int64_t> billing = std::nullopt, std::optional<std::string_view> billingDate = std::nullopt) {
    Bytes data{0x04, vif};
    // The four bytes go lowest first: 12345 is 0x3039, so 39 30 00 00. Bits above the 32nd are
    // dropped.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    if (billing) {
      data.insert(data.end(), {0x44, vif});
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(*billing >> (8 * i)));
    }
    if (billingDate) {
      const Day d = D(*billingDate);
      const auto g = testsupport::DateG(std::stoi(d.String().substr(0, 4)), d.Month(), std::stoi(d.String().substr(8, 2)));
      data.insert(data.end(), {0x42, 0x6C, g[0], g[1]});
    }
    const Bytes t = testsupport::TelegramBuilder().Meter(meter).ShortHeader(1, 0, 0).Append(data).Build();
    // A failed assertion leaves only Put; the calling test runs on.
    ASSERT_TRUE(store_->Correct({meter, D(day), Instant(std::chrono::seconds(1700000000)), -70, HexEncode(t)}));
  }

  static masterdata::Meter Meter(std::string number, std::string point, std::string_view installed = "",
                                 std::optional<std::string_view> removed = std::nullopt,
                                 std::optional<std::int64_t> endReading = std::nullopt) {
    masterdata::Meter m;
    m.Number = std::move(number);
    m.MeterPointID = std::move(point);
    if (!installed.empty()) m.InstalledAt = D(installed);
    if (removed) m.RemovedAt = D(*removed);
    m.EndReading = endReading;
    return m;
  }

  std::filesystem::path dir_;
  std::unique_ptr<archive::Store> store_;
};

}  // namespace orvanta::billing
