/*
 * Exercises the store against a real SQLite file: opening, single and batched writes, reads by
 * meter and day, deleting, thinning out whole months, backup, and readers with a snapshot. Entries
 * are put in through the fixture, changed by one call and read back through others, so a test
 * usually covers several store methods at once. Long operations are steered by a Watch, whose
 * callbacks also let a test look at the store in the middle of a write. Where the file itself
 * matters, a second SQLite connection opens it directly.
 */
#include <cctz/civil_time.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "fixture.h"

namespace orvanta::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Reads the file through its own connection. SQLite keeps the text of a CREATE statement, so even
// the spacing is compared, and another table or index with a statement of its own would be
// appended after a semicolon and fail the test.
TEST_F(StoreTest, SchemaIsExactlyTheArchiveTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "house" / "archive.db").string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(sql, ';') FROM sqlite_master", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               "CREATE TABLE telegrams (\n\tmeter_id    TEXT    NOT NULL,\n\tday         TEXT    NOT "
               "NULL,\n\treceived_at TEXT    NOT NULL,\n\trssi        INTEGER NOT NULL,\n\traw_hex     "
               "TEXT    NOT NULL,\n\tPRIMARY KEY (meter_id, day)\n)");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The journal mode is stored in the database file, so this second connection sees what the store
  // has set.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

#ifndef _WIN32  // permission bits are POSIX's
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "house").c_str(), &st), 0);
  // The mask drops the bits for the file type and leaves the permissions: the folder made by
  // OpenStore is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700);
#endif
}

TEST_F(StoreTest, OpeningAnExistingDatabaseKeepsItsEntries) {
  Put({At("11111111", "2024-01-01")});
  // Closes the first store, so the second one finds the entry in the file and not through a
  // connection still open.
  store_.reset();
  auto again = OpenStore((dir_ / "house" / "archive.db").string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->AllEntries()->size(), 1u);
}

#ifndef _WIN32  // permission bits are POSIX's
TEST_F(StoreTest, AnExistingFolderKeepsItsRights) {
  const auto shared = dir_ / "shared";
  // The rights are set with chmod afterwards, because create_directories is subject to the umask.
  // Only the folder that OpenStore makes itself, "new", may end up with 0700.
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(OpenStore((shared / "archive.db").string()));
  ASSERT_TRUE(OpenStore((shared / "new" / "archive.db").string()));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_EQ(::stat((shared / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}
#endif

TEST_F(StoreTest, OpenFailsWhenTheFolderCannotBeMade) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where a folder would be needed, so creating "sub" beneath it must fail.
  // The message names the folder, not the database.
  std::ofstream(dir_ / "file") << "x";
  auto store = OpenStore((dir_ / "file" / "sub" / "archive.db").string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text().rfind("archive: creating " + (dir_ / "file" / "sub").string() + ": ", 0),
            0u)
      << store.error().Text();
}

TEST_F(StoreTest, CorrectReplacesTheEntryOfTheDay) {
  // Both entries have the same meter and day, so the second write replaces the first completely,
  // raw text and RSSI alike.
  Put({At("11111111", "2024-01-01", "aa", -70), At("11111111", "2024-01-01", "bb", kCorrectedRSSI)});
  auto all = store_->All("11111111").value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].RawHex, "bb");
  EXPECT_EQ(all[0].RSSI, 127);
}

TEST_F(StoreTest, ReceptionIsStoredAsBerlinWallClockAndReadBack) {
  // 2024-06-30 23:30 UTC is 01:30 on the next day in Berlin.
  Instant at = std::chrono::sys_days{std::chrono::year{2024} / 6 / 30} + std::chrono::hours{23} +
               std::chrono::minutes{30};
  Entry e{"11111111", telegram::DayOf(at), at, -80, "00ff"};
  EXPECT_EQ(e.Day.String(), "2024-07-01");
  // The text carries no offset, so it can only be turned back into the same instant by reading it
  // as Berlin time.
  EXPECT_EQ(formatTimestamp(at), "2024-07-01T01:30:00");
  Put({e});
  auto got = store_->Get("11111111", D("2024-07-01")).value();
  ASSERT_TRUE(got);
  EXPECT_TRUE(entriesEqual(*got, e));
  EXPECT_EQ(got->ReceivedAt, at);
}

TEST(Timestamp, FormatsAndParsesLocalTime) {
  // In winter Berlin is one hour ahead, so 08:00 UTC is written as 09:00. Reading the text back
  // gives the whole second, not the 999 ms.
  Instant winter = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours{8} +
                   std::chrono::milliseconds{999};
  EXPECT_EQ(formatTimestamp(winter), "2024-01-15T09:00:00");  // fraction dropped
  EXPECT_EQ(parseTimestamp("2024-01-15T09:00:00").value(),
            std::chrono::floor<std::chrono::seconds>(winter));
  // A blank for the T, missing seconds, February 30, hour 24, nothing at all, and a trailing Z:
  // the form has to match completely and name a real time.
  for (const char* bad : {"2024-01-15 09:00:00", "2024-01-15T09:00", "2024-02-30T00:00:00",
                          "2024-01-15T24:00:00", "", "2024-01-15T09:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
}

TEST_F(StoreTest, UnreadableReceptionFailsTheWholeRead) {
  Put({At("11111111", "2024-01-01")});
  // The value is spoilt behind the store's back, since the store itself would not write such a
  // text.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "house" / "archive.db").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE telegrams SET received_at = 'yesterday'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // One unreadable row fails the list as a whole; leaving it out would make the archive look
  // smaller than it is.
  EXPECT_FALSE(store_->AllEntries());
  EXPECT_FALSE(store_->Get("11111111", D("2024-01-01")));
}

TEST_F(StoreTest, InsertHistoricalNeverOverwrites) {
  Entry stored = At("11111111", "2024-01-01", "aa", -70);
  // Three outcomes: true for a new entry, false for one already stored identically, and an error
  // for one that differs.
  EXPECT_EQ(store_->InsertHistorical(stored), true);
  EXPECT_EQ(store_->InsertHistorical(stored), false);

  Entry other = stored;
  other.RSSI = -71;
  auto conflict = store_->InsertHistorical(other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrConflict));
  EXPECT_EQ(conflict.error().Text(),
            "archive: existing entry differs from the one being migrated: meter 11111111, day 2024-01-01");

  Entry fraction = stored;
  fraction.ReceivedAt += std::chrono::milliseconds(500);  // the database keeps whole seconds
  // EXPECT_FALSE on the result asks for an error here, not for the value false, which is compared
  // with EXPECT_EQ above.
  EXPECT_FALSE(store_->InsertHistorical(fraction));
  Entry upper = stored;
  // Raw text is compared letter by letter, so the same bytes in capitals count as a difference.
  upper.RawHex = "AA";
  EXPECT_FALSE(store_->InsertHistorical(upper));

  EXPECT_EQ(store_->Get("11111111", D("2024-01-01")).value()->RSSI, -70);
  EXPECT_EQ(store_->InsertHistorical(At("11111111", "2024-01-02")), true);
}

TEST_F(StoreTest, InsertHistoricalAllGivesEachEntrysOutcome) {
  Put({At("11111111", "2024-01-01", "aa")});
  // One batch with each case: already stored, in conflict with the stored entry, new, and a repeat
  // of the new one.
  std::vector<Entry> batch{At("11111111", "2024-01-01", "aa"), At("11111111", "2024-01-01", "bb"),
                           At("22222222", "2024-01-01", "cc"), At("22222222", "2024-01-01", "cc")};
  // The call succeeds although one entry is in conflict. Outcomes stand at the position of their
  // entry, and the other entries are still stored.
  auto outcomes = store_->InsertHistoricalAll(batch).value();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], false);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_TRUE(outcomes[1].error().Is(ErrConflict));
  EXPECT_EQ(outcomes[2], true);
  EXPECT_EQ(outcomes[3], false);  // the batch sees its own inserts
  EXPECT_EQ(store_->AllEntries()->size(), 2u);
}

// A batch is told how far it is, and when asked to stop keeps none of
// its entries.
TEST_F(StoreTest, InsertHistoricalAllReportsProgressAndStopsWhole) {
  std::vector<Entry> batch;
  // A different meter for each entry, 10000000 to 10002499, all on one day, so none meets another.
  for (int i = 0; i < 2500; ++i) batch.push_back(At(fmt::format("{:08}", 10000000 + i), "2024-01-01", "aa"));
  std::vector<std::size_t> seen;
  Store::Watch watch;
  watch.Progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 2500u);
    seen.push_back(done);
  };
  // Asks to stop from the second progress call on, which comes after 1000 entries. These have been
  // inserted by then and must be rolled back.
  watch.Cancelled = [&] { return seen.size() >= 2; };
  auto stopped = store_->InsertHistoricalAll(batch, watch);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCancelled));
  EXPECT_EQ(store_->AllEntries()->size(), 0u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1000}));

  seen.clear();
  watch.Cancelled = [] { return false; };
  ASSERT_TRUE(store_->InsertHistoricalAll(batch, watch));
  // Progress comes at the start, after each 1000 entries and once at the end, also when the last
  // step is shorter.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1000, 2000, 2500}));
  EXPECT_EQ(store_->AllEntries()->size(), 2500u);
}

// A page reads the archive while an import runs: it is not held up by the
// import's transaction (the watch is called with the store's write under
// way), sees what was there before, and the figure of changes moves only
// once the import has ended.
TEST_F(StoreTest, ReadsDuringALongWriteSeeTheArchiveBeforeIt) {
  // The one entry that exists before the import; every read during it must find this one and
  // nothing else.
  Put({At("00000001", "2023-12-31", "a0")});
  const std::int64_t before = store_->Changes();
  std::vector<Entry> batch;
  for (int i = 0; i < 2500; ++i) batch.push_back(At(fmt::format("{:08}", 10000000 + i), "2024-01-01", "aa"));
  int looked = 0;
  Store::Watch watch;
  watch.Progress = [&](std::size_t done, std::size_t) {
    // At 2000 the import has inserted entries that are not committed yet, among them the one of
    // meter 10000000 asked for next.
    if (done != 2000) return;
    ++looked;
    EXPECT_EQ(store_->Get("10000000", D("2024-01-01")).value(), std::nullopt);
    EXPECT_EQ(store_->LastSeen("00000001").value(), D("2023-12-31"));
    EXPECT_EQ(store_->MetersSeenSince(D("2023-01-01"))->size(), 1u);
    EXPECT_EQ(store_->Stats(D("2024-01-02"))->TotalEntries, 1);
    EXPECT_EQ(store_->Range(D("2023-12-01"), D("2024-01-31"))->size(), 1u);
    EXPECT_EQ(store_->Changes(), before);
  };
  ASSERT_TRUE(store_->InsertHistoricalAll(batch, watch));
  // Makes sure the callback reached 2000; otherwise the checks inside it could be skipped without
  // anyone noticing.
  EXPECT_EQ(looked, 1);
  EXPECT_NE(store_->Changes(), before);
  // The earlier entry and the 2500 new ones. The meters since January 1 come to 2500, as the
  // earlier one was last seen the day before.
  EXPECT_EQ(store_->Stats(D("2024-01-02"))->TotalEntries, 2501);
  EXPECT_EQ(store_->MetersSeenSince(D("2024-01-01"))->size(), 2500u);
}

// While a write is committed its figure is odd; one who waits for a settled
// figure gets the figure after the write, and the writer itself, asking
// from inside the commit, is not kept waiting past the limit.
TEST_F(StoreTest, ASettledFigureWaitsForTheCommitBeingMade) {
  const std::int64_t before = store_->Changes();
  std::vector<Entry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(At(fmt::format("{:08}", 10000000 + i), "2024-01-01", "aa"));
  std::int64_t seenByOther = -1, seenInside = -1;
  std::thread other;
  Store::Watch watch;
  watch.Progress = [&](std::size_t done, std::size_t total) {
    if (done != total) return;  // the last call comes after the commit, before the write ends
    // Started from inside the callback, while the figure is odd. Whether the thread asks before or
    // after the write ends, it should get the even figure, and ten seconds leave ample time for
    // that.
    other = std::thread([&] { seenByOther = store_->SettledChanges(std::chrono::seconds(10)); });
    // The write cannot end until this callback returns, so waiting is in vain: after 50 ms the odd
    // figure comes back.
    seenInside = store_->SettledChanges(std::chrono::milliseconds(50));
  };
  ASSERT_TRUE(store_->MergeAll(batch, watch));
  // The join comes before seenByOther is read, as the other thread writes it without a lock.
  other.join();
  // The figure goes up by one when the commit begins and by one more when the write ends: before,
  // before + 1, before + 2.
  EXPECT_EQ(seenInside, before + 1);
  EXPECT_EQ(seenByOther, before + 2);
  EXPECT_EQ(store_->SettledChanges(std::chrono::milliseconds(0)), before + 2);
}

// A short range is read meter by meter, a long one in one pass: both give
// every entry of the range, by day and then meter number in byte order.
TEST_F(StoreTest, RangeShortOrLongIsTheTableInOrder) {
  std::vector<Entry> all;
  // Given out of order, with a letter and a non-ASCII name among them. In byte order the last one
  // sorts after all digits, which a language-aware order might not do.
  const char* meters[] = {"30000003", "10000001", "2000000A", "20000002", "\xc3\xa4-unknown"};
  for (int d = 0; d < 120; ++d) {
    // Months of 28 days keep each date valid: d = 30 gives 2024-02-03, and the last, d = 119,
    // gives 2024-05-08.
    const std::string day = fmt::format("2024-{:02}-{:02}", 1 + d / 28, 1 + d % 28);
    for (std::size_t m = 0; m < std::size(meters); ++m) {
      // Each meter misses every seventh day, each on other days than the rest, so a merge of the
      // meters has gaps to deal with.
      if ((d + static_cast<int>(m)) % 7 != 3) all.push_back(At(meters[m], day, fmt::format("{:02x}", d)));
    }
  }
  Put(all);
  const auto text = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.Day.String() + "/" + e.MeterID + "/" + e.RawHex);
    return out;
  };
  const auto everything = text(store_->AllEntries().value());
  // One week, two months, a start before the first entry, the whole table, and a range whose end
  // lies before its start, which has to give nothing.
  for (const auto& [from, to] : {std::pair{"2024-01-05", "2024-01-11"}, {"2024-02-01", "2024-03-28"},
                                 {"2023-12-01", "2024-01-01"}, {"2024-01-01", "2024-05-28"}, {"2024-02-03", "2024-02-01"}}) {
    std::vector<std::string> want;
    for (const std::string& line : everything) {
      // Dates written year first sort as text in the order of time, so comparing strings is
      // enough.
      if (line.substr(0, 10) >= from && line.substr(0, 10) <= to) want.push_back(line);
    }
    EXPECT_EQ(text(store_->Range(D(from), D(to)).value()), want) << from << " " << to;
  }
}

TEST_F(StoreTest, QueriesByMeterAndDay) {
  // Put in out of order, so the sorted results below cannot come from the order of writing.
  Put({At("22222222", "2024-01-02"), At("11111111", "2024-01-03"), At("11111111", "2024-01-01"),
       At("22222222", "2024-01-01")});
  std::vector<std::string> order;
  const std::vector<Entry> entries = store_->AllEntries().value();
  for (const Entry& e : entries) order.push_back(e.Day.String() + "/" + e.MeterID);
  EXPECT_THAT(order, ElementsAre("2024-01-01/11111111", "2024-01-01/22222222", "2024-01-02/22222222",
                                 "2024-01-03/11111111"));
  EXPECT_EQ(store_->Range(D("2024-01-02"), D("2024-01-03"))->size(), 2u);
  EXPECT_EQ(store_->Range(D("2024-01-04"), D("2024-01-09"))->size(), 0u);
  EXPECT_THAT(DaysOf("11111111"), ElementsAre("2024-01-01", "2024-01-03"));
  EXPECT_EQ(store_->FirstDay("11111111").value(), D("2024-01-01"));
  // An unknown meter is no failure: the call succeeds and holds nullopt.
  EXPECT_EQ(store_->FirstDay("99999999").value(), std::nullopt);
  // January 2 has no entry, so the day before is given; asked for a day before the first entry,
  // the answer is nullopt.
  EXPECT_EQ(store_->LastDayAtOrBefore("11111111", D("2024-01-02")).value(), D("2024-01-01"));
  EXPECT_EQ(store_->LastDayAtOrBefore("11111111", D("2023-12-31")).value(), std::nullopt);
  EXPECT_EQ(store_->LastSeen("11111111").value(), D("2024-01-03"));
  EXPECT_EQ(store_->LastSeen("99999999").value(), std::nullopt);
  EXPECT_EQ(store_->Get("11111111", D("2024-01-02")).value(), std::nullopt);
}

TEST_F(StoreTest, NearestDayPrefersTheEarlierOnEqualDistance) {
  // March 12 is two days from either entry, and the earlier wins; March 13 is three days from the
  // 10th but one from the 14th. Days outside the entries get the nearer end.
  Put({At("11111111", "2024-03-10"), At("11111111", "2024-03-14")});
  EXPECT_EQ(store_->NearestDay("11111111", D("2024-03-12")).value(), D("2024-03-10"));
  EXPECT_EQ(store_->NearestDay("11111111", D("2024-03-13")).value(), D("2024-03-14"));
  EXPECT_EQ(store_->NearestDay("11111111", D("2024-03-14")).value(), D("2024-03-14"));
  EXPECT_EQ(store_->NearestDay("11111111", D("2024-03-01")).value(), D("2024-03-10"));
  EXPECT_EQ(store_->NearestDay("11111111", D("2024-04-01")).value(), D("2024-03-14"));
  EXPECT_EQ(store_->NearestDay("99999999", D("2024-03-12")).value(), std::nullopt);
}

TEST_F(StoreTest, MetersSeenSinceGivesTheNewestEntryPerMeter) {
  // Meter 11111111 has two entries in the period, and its newest, a4, must supply the day and the
  // raw text. The third meter was last seen a day too early.
  Put({At("22222222", "2024-01-05", "b5"), At("11111111", "2024-01-02", "a2"),
       At("11111111", "2024-01-04", "a4"), At("33333333", "2023-12-31", "c")});
  auto seen = store_->MetersSeenSince(D("2024-01-01")).value();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ID, "11111111");
  EXPECT_EQ(seen[0].LastDay, D("2024-01-04"));
  EXPECT_EQ(seen[0].RawHex, "a4");
  EXPECT_EQ(seen[1].ID, "22222222");
}

// Every meter's last day in one walk, kept until a write moves it.
TEST_F(StoreTest, LastSeenByMeterFollowsEveryWrite) {
  EXPECT_TRUE(store_->LastSeenByMeter().value()->empty());
  Put({At("22222222", "2024-01-05"), At("11111111", "2024-01-02"), At("11111111", "2024-01-04")});
  const auto first = store_->LastSeenByMeter().value();
  EXPECT_THAT(*first, ElementsAre(Pair("11111111", D("2024-01-04")), Pair("22222222", D("2024-01-05"))));
  // Compares the pointers, not the contents: without a write in between, the same map is handed
  // out again.
  EXPECT_EQ(store_->LastSeenByMeter().value(), first);

  Put({At("11111111", "2024-01-09")});
  EXPECT_EQ(store_->LastSeenByMeter().value()->at("11111111"), D("2024-01-09"));
  // Removes the newest day of both meters. The first falls back to January 4, while the second has
  // no entry left and must drop out of the map.
  EXPECT_EQ(store_->DeleteRange(D("2024-01-05"), D("2024-01-09")).value(), 2);
  EXPECT_THAT(*store_->LastSeenByMeter().value(), ElementsAre(Pair("11111111", D("2024-01-04"))));
  EXPECT_EQ(first->at("11111111"), D("2024-01-04"));  // what a page holds stays as it was
}

TEST_F(StoreTest, Stats) {
  auto empty = store_->Stats(D("2024-01-05")).value();
  EXPECT_EQ(empty.TotalEntries, 0);
  EXPECT_TRUE(empty.EarliestDay.Empty());
  EXPECT_TRUE(empty.LatestDay.Empty());
  EXPECT_EQ(empty.MetersYesterday, 0);

  Put({At("11111111", "2024-01-04"), At("22222222", "2024-01-04"), At("22222222", "2024-01-05"),
       At("11111111", "2023-12-01")});
  auto stats = store_->Stats(D("2024-01-05")).value();
  EXPECT_EQ(stats.TotalEntries, 4);
  EXPECT_EQ(stats.EarliestDay, D("2023-12-01"));
  EXPECT_EQ(stats.LatestDay, D("2024-01-05"));
  // "Yesterday" is the day before the one passed in, not before today: on January 4 both meters
  // have an entry.
  EXPECT_EQ(stats.MetersYesterday, 2);

  // Asked again, the figures follow every write and the day asked for.
  EXPECT_EQ(store_->Stats(D("2024-01-06"))->MetersYesterday, 1);
  EXPECT_EQ(store_->DeleteRange(D("2024-01-05"), D("2024-01-05")).value(), 1);
  // With January 5 deleted, the latest day moves back to the 4th, so a remembered figure may not
  // survive a delete.
  stats = store_->Stats(D("2024-01-05")).value();
  EXPECT_EQ(stats.TotalEntries, 3);
  EXPECT_EQ(stats.LatestDay, D("2024-01-04"));
  Put({At("33333333", "2024-02-01")});
  EXPECT_EQ(store_->Stats(D("2024-01-05"))->TotalEntries, 4);

  // A closed store answers with an error, not with the figures it remembers.
  store_->Close();
  EXPECT_EQ(store_->Stats(D("2024-01-05")).error().Text(), "archive: store is closed");
}

TEST_F(StoreTest, Deleting) {
  Put({At("11111111", "2024-01-01"), At("11111111", "2024-01-02"), At("22222222", "2024-01-02"),
       At("22222222", "2024-01-03")});
  // January 5 has no entry and is passed over; the count covers what was really removed.
  std::vector<telegram::Day> days{D("2024-01-01"), D("2024-01-05")};
  EXPECT_EQ(store_->DeleteEntries("11111111", days).value(), 1);
  std::vector<telegram::Day> none{D("2024-02-01")};
  EXPECT_EQ(store_->DeleteEntries("11111111", none).value(), 0);
  // A range covers all meters, here one entry of each on January 2, and leaves only 22222222 on
  // January 3.
  EXPECT_EQ(store_->DeleteRange(D("2024-01-02"), D("2024-01-02")).value(), 2);
  EXPECT_EQ(store_->AllEntries()->size(), 1u);
}

TEST_F(StoreTest, PurgeUnknownMetersWithinTheRange) {
  Put({At("11111111", "2024-01-01"), At("22222222", "2024-01-01"), At("22222222", "2024-01-02"),
       At("33333333", "2024-01-02"), At("33333333", "2024-02-01")});
  std::vector<std::string> all{"11111111", "22222222", "33333333"};
  // With every meter known, the purge gives an empty list and not an error.
  EXPECT_TRUE(store_->PurgeUnknownMeters(D("2024-01-01"), D("2024-12-31"), all)->empty());

  std::vector<std::string> keep{"11111111"};
  // Counted from the keys alone, before anything is deleted: 22222222 on January 1 and 2 and
  // 33333333 on January 2 make three entries of two meters on two days. The purge below must come
  // to the same three.
  const auto before = countUnknown(store_->Keys(D("2024-01-01"), D("2024-01-31")).value(), keep);
  EXPECT_EQ(before.Entries, 3);
  EXPECT_EQ(before.Meters, 2);
  EXPECT_EQ(before.Days, 2);
  auto purged = store_->PurgeUnknownMeters(D("2024-01-01"), D("2024-01-31"), keep).value();
  ASSERT_EQ(purged.size(), 2u);
  EXPECT_EQ(purged[0].ID, "22222222");
  EXPECT_EQ(purged[0].Entries, 2);
  EXPECT_EQ(purged[1].ID, "33333333");
  EXPECT_EQ(purged[1].Entries, 1);
  EXPECT_THAT(DaysOf("33333333"), ElementsAre("2024-02-01"));  // outside the range
  EXPECT_THAT(DaysOf("11111111"), ElementsAre("2024-01-01"));
}

TEST_F(StoreTest, CompressKeepsTheNewestEntryNearMonthEndOfWholeMonthsOnly) {
  Put({// January is cut by `from` and stays untouched.
       At("11111111", "2024-01-20"), At("11111111", "2024-01-31"),
       At("11111111", "2024-02-03"), At("11111111", "2024-02-20"), At("11111111", "2024-02-23"),
       At("11111111", "2024-02-29"),
       // Nothing in the window 22nd..29th: all kept.
       At("22222222", "2024-02-01"), At("22222222", "2024-02-05"),
       At("22222222", "2024-03-01"), At("22222222", "2024-03-30"), At("22222222", "2024-03-31"),
       // April is cut by `to`.
       At("22222222", "2024-04-01"), At("22222222", "2024-04-02")});
  const auto keys = store_->Keys(D("2024-01-15"), D("2024-04-29")).value();
  const auto before = countCompressed(keys, D("2024-01-15"), D("2024-04-29"), 7);
  EXPECT_EQ(countAll(keys).Entries, 13);
  PartialCount done = store_->CompressRange(D("2024-01-15"), D("2024-04-29"), 7);
  ASSERT_FALSE(done.Err) << done.Err->Text();
  // Only February and March lie whole in the range. The window reaches from 7 days before the
  // month's last day up to that day. Meter 11111111 keeps February 29 and loses the 3rd, 20th and
  // 23rd; 22222222 keeps March 31 and loses the 1st and 30th. That makes five.
  EXPECT_EQ(done.Count, 5);
  EXPECT_EQ(before.Entries, 5);  // the confirmation names exactly what goes
  EXPECT_EQ(before.Meters, 2);
  EXPECT_EQ(before.Days, 5);
  EXPECT_THAT(DaysOf("11111111"), ElementsAre("2024-01-20", "2024-01-31", "2024-02-29"));
  EXPECT_THAT(DaysOf("22222222"),
              ElementsAre("2024-02-01", "2024-02-05", "2024-03-31", "2024-04-01", "2024-04-02"));
}

TEST_F(StoreTest, CompressWindowNeverStartsBeforeTheMonth) {
  Put({At("11111111", "2024-02-01"), At("11111111", "2024-02-10")});
  // Sixty days back from February 29 would reach into December. The window begins on the 1st
  // instead, so both entries lie in it and only the newer stays.
  EXPECT_EQ(countCompressed(store_->Keys(D("2024-02-01"), D("2024-02-29")).value(), D("2024-02-01"),
                            D("2024-02-29"), 60).Entries, 1);
  PartialCount done = store_->CompressRange(D("2024-02-01"), D("2024-02-29"), 60);
  EXPECT_EQ(done.Count, 1);
  EXPECT_THAT(DaysOf("11111111"), ElementsAre("2024-02-10"));
}

// Stopped between months, the months done stay compressed and the rest
// stay as they were.
TEST_F(StoreTest, CompressingStopsBetweenMonths) {
  for (const char* day : {"2024-01-10", "2024-01-20", "2024-01-31", "2024-02-10", "2024-02-20", "2024-02-29"}) {
    Put({At("11111111", day)});
  }
  Store::Watch watch;
  std::vector<std::size_t> seen;
  watch.Progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 2u);
    seen.push_back(done);
  };
  // Asks to stop once progress has been called twice, which falls between January and February.
  watch.Cancelled = [&] { return seen.size() >= 2; };
  const PartialCount done = store_->CompressRange(D("2024-01-01"), D("2024-02-29"), 7, watch);
  // The result carries an error and a count together, since the months finished before the stop
  // are not undone.
  ASSERT_TRUE(done.Err);
  EXPECT_TRUE(done.Err->Is(ErrCancelled));
  // Tests for a missing entry: the read itself succeeds and holds nullopt.
  EXPECT_FALSE(store_->Get("11111111", D("2024-01-20")).value());  // January compressed
  EXPECT_TRUE(store_->Get("11111111", D("2024-02-20")).value());   // February untouched
  EXPECT_EQ(store_->AllEntries()->size(), 6u - done.Count);  // every entry removed was January's
  EXPECT_EQ(store_->MeterRange("11111111", D("2024-02-01"), D("2024-02-29"))->size(), 3u);
}

// A purge stopped part way removes nothing: it is one transaction.
TEST_F(StoreTest, PurgingCountsMetersAndStopsWhole) {
  Put({At("11111111", "2024-01-10"), At("22222222", "2024-01-10"), At("33333333", "2024-01-10"),
       At("44444444", "2024-01-10")});
  const std::vector<std::string> keep = {"11111111"};
  Store::Watch watch;
  std::vector<std::size_t> seen;
  watch.Progress = [&](std::size_t done, std::size_t total) {
    // Progress here counts the meters to be purged, three without the kept one, and not their
    // entries.
    EXPECT_EQ(total, 3u);
    seen.push_back(done);
  };
  watch.Cancelled = [&] { return seen.size() >= 2; };
  const auto stopped = store_->PurgeUnknownMeters(D("2024-01-01"), D("2024-01-31"), keep, watch);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCancelled));
  // Unlike compressing, a stopped purge takes back the meters it had already worked through.
  EXPECT_EQ(store_->AllEntries()->size(), 4u);

  seen.clear();
  // An empty function is allowed and means that the operation is not stopped.
  watch.Cancelled = {};
  ASSERT_EQ(store_->PurgeUnknownMeters(D("2024-01-01"), D("2024-01-31"), keep, watch)->size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(store_->AllEntries()->size(), 1u);
}

TEST_F(StoreTest, BackupToWritesACompleteCopy) {
  Put({At("11111111", "2024-01-01"), At("22222222", "2024-01-01")});
  std::string copy = (dir_ / "copy.db").string();
  ASSERT_TRUE(store_->BackupTo(copy));
  // The copy is opened as a store of its own, which shows that it carries the table and all
  // entries.
  auto other = OpenStore(copy);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->AllEntries()->size(), 2u);
  EXPECT_FALSE(store_->BackupTo(copy));  // VACUUM INTO refuses an existing file
}

TEST_F(StoreTest, ClosedStoreAnswersWithAnError) {
  // The object remains after Close, and reads and writes alike must answer with an error.
  store_->Close();
  EXPECT_FALSE(store_->AllEntries());
  EXPECT_FALSE(store_->Correct(At("11111111", "2024-01-01")));
}

}  // namespace
}  // namespace orvanta::archive

namespace orvanta::archive {
namespace {

TEST_F(StoreTest, ReadersSeeEveryWriteBeforeThemAndNoneAfter) {
  Put({At("11111111", "2024-01-01")});
  {
    auto reader = store_->OpenReader().value();
    EXPECT_TRUE(reader->Get("11111111", D("2024-01-01")).value());
    // The write goes through while the reader is still open; the reader holds up no one and merely
    // does not see the new entry.
    Put({At("11111111", "2024-01-02")});
    EXPECT_FALSE(reader->Get("11111111", D("2024-01-02")).value());  // its snapshot began before
  }
  // The next reader takes the same connection again, with a fresh snapshot.
  auto again = store_->OpenReader().value();
  EXPECT_TRUE(again->Get("11111111", D("2024-01-02")).value());
  EXPECT_EQ(again->MeterRange("11111111", D("2024-01-01"), D("2024-01-31"))->size(), 2u);
  // The first reader is still in use here, so the second needs a connection of its own.
  auto second = store_->OpenReader().value();  // two at once
  EXPECT_TRUE(second->Get("11111111", D("2024-01-01")).value());
  store_->Close();
  EXPECT_TRUE(again->Get("11111111", D("2024-01-01")).value());  // a reader outlives the store's closing
}

}  // namespace
}  // namespace orvanta::archive
