/*
 * Exercises the path of a device upload: SplitData separates the JSON status from the binary
 * backup, Parse turns the backup into entries, and ArchiveEntries turns entries into archive
 * records. Each stage is tested by itself on bytes or entries made here, so no test depends on
 * another. Damaged input is bent from well-formed files, which ties each expected error to one
 * defect.
 */
#include <gtest/gtest.h>

#include "orvanta/testsupport/builders.h"
#include "orvanta/zuvt/zuvt.h"

namespace orvanta::zuvt {
namespace {

using testsupport::BackupEntry;
using testsupport::BuildBackup;
using testsupport::BuildUpload;
using testsupport::TelegramBuilder;

// The access number goes into the bytes, so two values give different telegrams of the same meter.
Bytes Telegram(std::string_view meter, std::uint8_t access = 1) {
  return TelegramBuilder().Meter(meter).ShortHeader(access, 0, 0).Record({0x0B}, {0x6E}, {1, 2, 3}).Build();
}

TEST(Parse, ReadsEveryFieldOfEveryEntry) {
  // The builder takes time, signal, telegram, month and offset, in another order than the members
  // of Entry used further down. The second entry has no telegram at all and is still valid.
  Bytes file = BuildBackup({{1719790200, -81, Telegram("12345678"), 202406, 7200},
                            {1719790260, 5, Bytes{}, 0, -3600}});
  auto entries = Parse(file);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  const Entry& e = (*entries)[0];
  EXPECT_EQ(e.Month, 202406u);
  EXPECT_EQ(e.ReceivedAt, 1719790200u);
  EXPECT_EQ(e.TZOffset, 7200);
  EXPECT_EQ(e.RSSI, -81);
  EXPECT_EQ(e.Raw, Telegram("12345678"));
  EXPECT_EQ((*entries)[1].TZOffset, -3600);
  EXPECT_TRUE((*entries)[1].Raw.empty());
}

TEST(Parse, DamagedFilesAreRefusedWhole) {
  Bytes good = BuildBackup({{1, -70, Telegram("12345678")}, {2, -70, Telegram("12345679")}});
  // Shortens the good file from its end, where the second entry's telegram lies.
  auto cut = [&](std::size_t drop) { return Bytes(good.begin(), good.end() - static_cast<long>(drop)); };
  Bytes extra = good;
  extra.push_back(0);
  Bytes countOne = BuildBackup({});
  // The count now promises one entry, but nothing follows the header.
  countOne[6] = 1;
  Bytes badMagic = good;
  badMagic[0] = 'X';
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // Dropping the last telegram plus one byte reaches into the head of entry 2, whereas dropping
  // one byte only shortens its telegram. Although entry 1 is intact in both, nothing is returned.
  // Seven bytes with the right magic are still too short to be a backup.
  const Case cases[] = {
      {"empty", {}, "zuvt: not a backup.bin of the trelvik"},
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), "zuvt: not a backup.bin of the trelvik"},
      {"magic", badMagic, "zuvt: not a backup.bin of the trelvik"},
      {"version", BuildBackup({}, 2), "zuvt: version 2 not supported"},
      {"head cut", countOne, "zuvt: entry 1 of 1 cut off"},
      {"second head cut", cut(Telegram("12345679").size() + 1), "zuvt: entry 2 of 2 cut off"},
      {"telegram cut", cut(1), "zuvt: telegram of entry 2 of 2 cut off"},
      {"extra byte", extra, "zuvt: 1 bytes after the last entry"},
  };
  for (const Case& c : cases) {
    auto entries = Parse(c.file);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(Parse(Bytes{'Z', 'U', 'V', 'T'}).error().Is(ErrFormat));
  EXPECT_TRUE(Parse(BuildBackup({}))->empty());
}

TEST(ArchiveEntries, DaysInBerlinTimeAndDuplicatesDropped) {
  // At 23:30 UTC in summer Berlin already has 01:30 of the next day, so the first entry belongs to
  // 1 July. The entries' own offset is 0 here and does not decide the day.
  std::vector<Entry> entries{
      {0, 1719790200, 0, -81, Telegram("12345678")},  // 2024-06-30 23:30 UTC
      {0, 1719790300, 0, -60, Telegram("12345678")},  // same telegram, same day
      {0, 1719790400, 0, -60, Telegram("12345678", 2)},  // a different telegram, same day
      {0, 1719790400, 0, -60, Bytes{}},
      {0, 1719790400, 0, -60, Bytes{0x0A, 0x44, 0x93, 0x44, 0x7A, 0x56, 0x34, 0x12, 1, 8, 0x7A}},
  };
  ArchiveResult result = ArchiveEntries(entries);
  // Only the empty and the truncated telegram count as skipped; the duplicate vanishes without
  // being counted. Five entries thus give two records and two skips.
  EXPECT_EQ(result.Skipped, 2);
  ASSERT_EQ(result.Entries.size(), 2u);
  const archive::Entry& first = result.Entries[0];
  EXPECT_EQ(first.MeterID, "12345678");
  EXPECT_EQ(first.Day.String(), "2024-07-01");
  // The first reception wins, even though the duplicate has the stronger signal of -60.
  EXPECT_EQ(first.RSSI, -81);
  EXPECT_EQ(first.ReceivedAt, Instant(std::chrono::seconds(1719790200)));
  EXPECT_EQ(first.RawHex, HexEncode(Telegram("12345678")));
  EXPECT_EQ(result.Entries[1].RawHex, HexEncode(Telegram("12345678", 2)));
}

TEST(SplitData, StatusAndBackup) {
  Bytes backup = BuildBackup({{1, -70, Telegram("12345678")}});
  // Uptime exceeds 32 bits and settings is the largest unsigned 32-bit value, so narrower or
  // signed fields would fail. The unknown "extra" must not disturb the rest.
  auto split = SplitData(BuildUpload(
      R"({"created":"2026-12-01T03:00:00Z","version":"1.4.2","mac":"aa:bb","uptime":99999999999,)"
      R"("rssi":-55,"meters":7,"listed":6,"rxBuffer":3,"dropped":0,"settings":4294967295,)"
      R"("allow_list":["12345678","87654321"],"extra":{"x":1}})",
      backup));
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ(split->Backup, backup);
  const Status& s = split->Status;
  EXPECT_EQ(s.Created, "2026-12-01T03:00:00Z");
  EXPECT_EQ(s.Version, "1.4.2");
  EXPECT_EQ(s.MAC, "aa:bb");
  EXPECT_EQ(s.Uptime, 99999999999);
  EXPECT_EQ(s.RSSI, -55);
  EXPECT_EQ(s.Meters, 7);
  EXPECT_EQ(s.Listed, 6);
  EXPECT_EQ(s.RxBuffer, 3);
  EXPECT_EQ(s.Settings, 4294967295u);
  EXPECT_EQ(s.AllowList, (std::vector<std::string>{"12345678", "87654321"}));

  auto noBackup = SplitData(BuildUpload("{}", {}));
  ASSERT_TRUE(noBackup);
  EXPECT_TRUE(noBackup->Backup.empty());
}

TEST(SplitData, Failures) {
  EXPECT_TRUE(SplitData(Bytes{1, 0, 0}).error().Is(ErrFormat));
  Bytes shortStatus = BuildUpload("{}", {});
  // The length is stored with its low byte first, so this claims 9 bytes of status where 2 follow.
  shortStatus[0] = 9;
  EXPECT_EQ(SplitData(shortStatus).error().Text(), "zuvt: status of 9 bytes in 2");
  // The largest possible length must be compared with the bytes left without wrapping around.
  Bytes huge{0xff, 0xff, 0xff, 0xff, '{', '}'};
  EXPECT_EQ(SplitData(huge).error().Text(), "zuvt: status of 4294967295 bytes in 2");
  // Besides broken JSON, this covers a list instead of an object, a negative number for an
  // unsigned field and text for a number.
  for (std::string_view bad : {"", "{", "[1]", R"({"settings":-1})", R"({"meters":"7"})"}) {
    auto split = SplitData(BuildUpload(bad, {}));
    ASSERT_FALSE(split) << bad;
    // A match at position 0 means the message starts with this prefix; the JSON parser's own words
    // after it are left open.
    EXPECT_EQ(split.error().Text().rfind("zuvt: status: ", 0), 0u) << split.error().Text();
  }
}

}  // namespace
}  // namespace orvanta::zuvt
