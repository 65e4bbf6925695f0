// The large invented house of the benchmarks, every month and unit: the
// month report made cold, kept warm in the house, and from the full unit
// reports gives the same figures, and each reading in it is one that
// reading the month's rows by key gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "dump.h"
#include "large_house.h"
#include "orvanta/house/house.h"
#include "orvanta/report/report.h"

namespace orvanta::report {
namespace {

using telegram::Day;

class BenchHouseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("orvanta-bench-house-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    bench::LargeHouse& big = bench::House();
    auto h = house::House::Create(root_.string(), "Großhaus").value();
    ASSERT_TRUE(h->Save(h->MasterDataPath(), big.md));
    const std::string archive = h->ArchivePath();
    ASSERT_TRUE(h->Close());
    std::filesystem::copy_file(big.path, archive, std::filesystem::copy_options::overwrite_existing);
    house_ = house::House::Open((root_ / "Großhaus").string()).value();
  }
  static void TearDownTestSuite() {
    (void)house_->Close();
    house_.reset();
    std::filesystem::remove_all(root_);
  }
  static inline std::filesystem::path root_;
  static inline std::shared_ptr<house::House> house_;
};

std::vector<std::string> Months() {
  std::vector<std::string> out;
  for (std::string m = "2023-12"; m <= "2026-11"; m = billing::OffsetMonth(m, 1)) out.push_back(m);
  return out;
}

TEST_F(BenchHouseTest, ColdWarmFullAndFloorAgreeForEveryMonthAndUnit) {
  bench::LargeHouse& big = bench::House();
  const masterdata::MasterData& md = big.md;
  billing::Cache full(*big.store);
  int readings = 0;
  for (const std::string& month : Months()) {
    billing::Cache cold(*big.store);
    const std::string built = Dump(Build(cold, md, month, 5));
    ASSERT_EQ(built.rfind("error", 0), std::string::npos) << built;

    auto first = house_->MonthReport(month, 5);
    auto again = house_->MonthReport(month, 5);
    ASSERT_TRUE(first && again) << month;
    EXPECT_EQ(first->get(), again->get()) << month << ": made twice for one state";
    EXPECT_EQ(Dump(Result<std::vector<Unit>>(**again)), built) << month;

    auto reader = big.store->OpenReader().value();
    std::map<std::pair<std::string, std::string>, bench::FloorValue> floor;
    for (auto& v : bench::ReadFloor(md, *reader, bench::MonthReportRows(md, *big.store, month, 5), true)) {
      floor[{v.Meter, v.Day}] = v;
    }
    const Day target = telegram::ParseDay(month + "-01").value();
    for (const masterdata::Unit& u : md.Units) {
      auto onlyMonth = billing::BuildUnitReport(cold, md, md.Building, u.ID, target, 5, billing::Detail::MonthOnly);
      auto whole = billing::BuildUnitReport(full, md, md.Building, u.ID, target, 5);
      if (whole) {
        for (billing::KindReport& k : whole->Kinds) k.History.clear();  // what the month alone leaves out
      }
      EXPECT_EQ(Dump(onlyMonth), Dump(whole)) << month << " " << u.ID;
      if (!onlyMonth) continue;
      for (const billing::KindReport& k : onlyMonth->Kinds) {
        for (const billing::MeterReading& r : k.Readings) {
          for (const billing::MonthlyValue& v : {r.Previous, r.Current}) {
            if (v.Day.String().ends_with("-12-31")) continue;  // the billing-date value, from the day after
            auto it = floor.find({v.Meter, v.Day.String()});
            ASSERT_NE(it, floor.end()) << month << " " << v.Meter << " " << v.Day.String();
            EXPECT_TRUE(it->second.Found);
            EXPECT_EQ(it->second.Value, v.Value) << month << " " << v.Meter << " " << v.Day.String();
            ++readings;
          }
        }
      }
    }
  }
  EXPECT_GT(readings, 36 * 400);
}

// A saved master data document or a new telegram makes the month anew.
TEST_F(BenchHouseTest, AChangeMakesTheMonthAnew) {
  auto before = house_->MonthReport("2026-11", 5).value();
  EXPECT_EQ(house_->MonthReport("2026-11", 5).value().get(), before.get());

  masterdata::MasterData md = house_->Get();
  md.Units.front().AreaM2 += 10;
  ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
  auto afterSave = house_->MonthReport("2026-11", 5).value();
  EXPECT_NE(afterSave.get(), before.get());
  EXPECT_NE(Dump(Result<std::vector<Unit>>(*afterSave)), Dump(Result<std::vector<Unit>>(*before)));

  const masterdata::Meter& meter = md.Meters.front();
  auto last = house_->Store().Get(meter.Number, telegram::ParseDay("2026-11-30").value()).value();
  ASSERT_TRUE(last);
  archive::Entry changed = *last;
  changed.RawHex = house_->Store().Get(meter.Number, telegram::ParseDay("2026-11-20").value()).value()->RawHex;
  ASSERT_TRUE(house_->Store().Correct(changed));
  auto afterImport = house_->MonthReport("2026-11", 5).value();
  EXPECT_NE(afterImport.get(), afterSave.get());
  EXPECT_NE(Dump(Result<std::vector<Unit>>(*afterImport)), Dump(Result<std::vector<Unit>>(*afterSave)));
}

// Views opened at once after a change wait for one making of the month and
// of the year's figures instead of each making its own.
TEST_F(BenchHouseTest, ViewsAskingAtOnceShareOneMaking) {
  masterdata::MasterData md = house_->Get();
  md.Units.front().AreaM2 += 1;  // nothing kept from the tests before
  ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
  const billing::BillingPeriod period{telegram::ParseDay("2025-01-01").value(), telegram::ParseDay("2025-12-31").value()};
  constexpr int kViews = 6;
  std::vector<const void*> months(kViews), years(kViews);
  {
    std::vector<std::jthread> views;
    for (int i = 0; i < kViews; ++i) {
      views.emplace_back([&, i] {
        months[i] = house_->MonthReport("2026-10", 5).value().get();
        years[i] = house_->YearFigures(period, 5).value().get();
      });
    }
  }
  for (int i = 1; i < kViews; ++i) {
    EXPECT_EQ(months[i], months[0]);
    EXPECT_EQ(years[i], years[0]);
  }
  EXPECT_EQ(house_->YearFigures(period, 5).value().get(), years[0]);
}

// While a fetch holds the views, the billing year shows the figures from
// before its write until new ones are made for the archive as it is; a
// change of the master data is never held back.
TEST_F(BenchHouseTest, HeldViewsShowTheFiguresBeforeTheWriteUntilRenewed) {
  const billing::BillingPeriod period{telegram::ParseDay("2025-01-01").value(), telegram::ParseDay("2025-12-31").value()};
  const std::string meter = house_->Get().Meters.front().Number;
  const auto rewrite = [&](const char* day, const char* from) {
    archive::Entry changed = *house_->Store().Get(meter, telegram::ParseDay(day).value()).value();
    changed.RawHex = house_->Store().Get(meter, telegram::ParseDay(from).value()).value()->RawHex;
    ASSERT_TRUE(house_->Store().Correct(changed));
  };
  const auto before = house_->YearFigures(period, 5).value();
  std::shared_ptr<const house::House::PeriodFigures> renewed;
  {
    const house::House::ViewHold hold = house_->HoldViews();
    rewrite("2025-06-30", "2025-06-20");
    EXPECT_EQ(house_->YearFigures(period, 5).value(), before);
    renewed = house_->YearFigures(period, 5, true).value();
    EXPECT_NE(renewed, before);
    EXPECT_EQ(house_->YearFigures(period, 5).value(), renewed);
  }
  {
    const house::House::ViewHold hold = house_->HoldViews();
    masterdata::MasterData md = house_->Get();
    md.Units.front().AreaM2 += 1;
    ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
    rewrite("2025-07-31", "2025-07-20");
    EXPECT_NE(house_->YearFigures(period, 5).value(), renewed);
  }
  const auto afterSave = house_->YearFigures(period, 5).value();
  rewrite("2025-08-31", "2025-08-20");
  EXPECT_NE(house_->YearFigures(period, 5).value(), afterSave);  // nothing held once the hold has ended
}

}  // namespace
}  // namespace orvanta::report
