/*
 * Runs seven threads against a single store: four writers with a meter each, two readers and one
 * purger. The threads only count failures in an atomic, and the checks follow once all of them
 * have joined.
 */
#include <atomic>
#include <thread>

#include "fixture.h"

namespace orvanta::archive {
namespace {

// Web requests and the automatic rounds share one store; every call must
// see a consistent database and none may fail for the others.
TEST_F(StoreTest, ManyThreadsWriteAndReadOneStore) {
  constexpr int kWriters = 4;
  constexpr int kDays = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::string meter = "0000000" + std::to_string(w);
      telegram::Day day = D("2024-01-01");
      for (int i = 0; i < kDays; ++i, day = day.AddDays(1)) {
        Entry e = At(meter, day.String());
        // Even days go through Correct and odd ones through InsertHistorical. Each writer has its
        // own meter and visits a day once, so no insert can meet a differing entry.
        bool ok = (i % 2 == 0) ? store_->Correct(e).has_value() : store_->InsertHistorical(e).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto entries = store_->AllEntries();
        auto stats = store_->Stats(D("2024-02-01"));
        // The list is read before the total and nothing is removed meanwhile, so the total may be
        // larger but not smaller.
        if (!entries || !stats || stats->TotalEntries < static_cast<std::int64_t>(entries->size())) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Must name the meter of every writer; the purge would delete the entries of one left out and
    // break the final count of 240.
    std::vector<std::string> keep{"00000000", "00000001", "00000002", "00000003"};
    for (int i = 0; i < 20; ++i) {
      if (!store_->PurgeUnknownMeters(D("2024-01-01"), D("2024-12-31"), keep)) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->AllEntries()->size(), static_cast<std::size_t>(kWriters * kDays));
}

}  // namespace
}  // namespace orvanta::archive
