/*
 * Publishes a statement into a temporary folder, records its delivery and asks on which days a
 * tenant's page still shows it. Results are read back with LoadSent and LoadDeliveries, and the
 * order matters: version 2 is published only after the checks on version 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvanta/heatcost/sent.h"

namespace orvanta::heatcost {
namespace {

telegram::Day D(std::string_view s) { return telegram::ParseDay(s).value(); }

// A page carries a statement until twelve months and a month for the post
// have passed since it first did; before its first delivery, always.
TEST(SentStatements, ShownForTheObjectionPeriodAfterDelivery) {
  // The process id keeps parallel runs apart; a version file left in the folder would upset the
  // expected version 1.
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-sent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SentStatement s;
  s.Period = {D("2025-01-01"), D("2025-12-31")};
  s.PublishedAt = "2026-03-01T09:00:00+01:00";
  s.Sheets.push_back({{"tokenA"}, "A", "A", "a@example.org", D("2025-01-01"), D("2025-12-31"), 100, 100, {}, "<p>A</p>"});
  const SentStatement v1 = Publish(dir.string(), s).value();
  EXPECT_EQ(v1.Version, 1);
  EXPECT_TRUE(StatementStillShown(v1, {}, "tokenA", D("2030-01-01")));
  // No sheet of this statement carries tokenB, so it sees nothing even though no delivery is
  // recorded.
  EXPECT_FALSE(StatementStillShown(v1, {}, "tokenB", D("2026-03-02")));

  ASSERT_TRUE(RecordDeliveries(dir.string(), {{s.Period, 1, "tokenA", "2026-03-05T12:00:00+01:00"}}));
  // A second delivery of the same period, version and token adds no entry and keeps the first
  // time, so it can't prolong the period.
  ASSERT_TRUE(RecordDeliveries(dir.string(), {{s.Period, 1, "tokenA", "2026-04-01T12:00:00+02:00"}}));
  const auto deliveries = LoadDeliveries(dir.string()).value();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].ProvidedAt, "2026-03-05T12:00:00+01:00");
  // 5 March 2026 plus twelve months and one month is 5 April 2027, the last day shown.
  EXPECT_TRUE(StatementStillShown(v1, deliveries, "tokenA", D("2027-04-05")));
  EXPECT_FALSE(StatementStillShown(v1, deliveries, "tokenA", D("2027-04-06")));

  // Versions follow each other; the first stays as it was written.
  const auto firstFile = dir / kSentFolder / "2025-01-01_2025-12-31_v1.json";
  const auto before = std::filesystem::last_write_time(firstFile);
  s.Sheets[0].Html = "<p>A, berichtigt</p>";
  EXPECT_EQ(Publish(dir.string(), s).value().Version, 2);
  EXPECT_EQ(std::filesystem::last_write_time(firstFile), before);
  const auto all = LoadSent(dir.string()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Sheets[0].Html, "<p>A</p>");
  const auto latest = LatestSentFor(all, s.Period).value();
  EXPECT_EQ(latest.Version, 2);
  EXPECT_TRUE(latest.Correction());
  // Both versions cover one period, so one entry is left.
  EXPECT_EQ(LatestSent(all).size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::heatcost
