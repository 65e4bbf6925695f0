/*
 * Checks the ways entries enter and leave a store as files: the JSON form, the import of JSON and
 * of SQLite databases, the export of a range and the marker of the last backup. A test writes its
 * input into the temporary folder, hands the path to ImportFile and compares the report with what
 * the store then holds. Problems of single entries are expected as issues inside a successful
 * report, while a file that cannot be read as an archive fails the whole call.
 */
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "fixture.h"
#include "orvanta/archive/files.h"

namespace orvanta::archive {
namespace {

class FilesTest : public StoreTest {
 protected:
  // Binary mode keeps the bytes as given, without line end conversion. The stream is a temporary
  // that closes at the end of its statement, so the file is complete before the path is returned.
  // A name with a folder in it needs that folder to exist already.
  std::string WriteFile(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Json(const std::vector<Entry>& entries) {
    std::ostringstream out;
    WriteJSON(out, entries);
    return out.str();
  }
};

TEST_F(FilesTest, WriteJSONForm) {
  Entry e = At("12345678", "2024-07-01", "0a<b>&", -70);
  EXPECT_EQ(Json({e}), R"([
  {
    "meter_id": "12345678",
    "day": "2024-07-01",
    "received_at": "2024-07-01T12:00:00+02:00",
    "rssi": -70,
    "raw_hex": "0a\u003cb\u003e\u0026"
  }
]
)");
  // A fraction is written without trailing zeros, so 250 ms become .25, and whole seconds get no
  // fraction at all.
  e.ReceivedAt += std::chrono::milliseconds(250);
  EXPECT_NE(Json({e}).find("\"2024-07-01T12:00:00.25+02:00\""), std::string::npos);
  EXPECT_EQ(Json({}), "[]\n");
}

TEST_F(FilesTest, ImportJSONTwiceAndWithConflicts) {
  std::vector<Entry> entries{At("11111111", "2024-01-01", "aa"), At("22222222", "2024-01-02", "bb")};
  // The byte order mark and the line break before the array must not keep the file from being
  // recognised as JSON.
  std::string path = WriteFile("a.json", "\xEF\xBB\xBF\n" + Json(entries));
  auto first = ImportFile(*store_, path).value();
  EXPECT_EQ(first.FilesProcessed, 1);
  EXPECT_EQ(first.EntriesInserted, 2);
  EXPECT_TRUE(first.Issues.empty());
  auto second = ImportFile(*store_, path).value();
  EXPECT_EQ(second.EntriesInserted, 0);
  EXPECT_EQ(second.EntriesUnchanged, 2);

  // Same meter and day but another RSSI: the import as a whole succeeds, reports the clash as an
  // issue and leaves the stored -70 alone.
  entries[0].RSSI = -50;
  auto conflict = ImportFile(*store_, WriteFile("b.json", Json(entries))).value();
  ASSERT_EQ(conflict.Issues.size(), 1u);
  EXPECT_EQ(conflict.Issues[0].File, "meter 11111111, day 2024-01-01");
  EXPECT_TRUE(conflict.Issues[0].Err.Is(ErrConflict));
  EXPECT_EQ(store_->Get("11111111", D("2024-01-01")).value()->RSSI, -70);
}

TEST_F(FilesTest, MalformedEntriesBecomeIssues) {
  // Four of the five elements are unusable: raw_hex that is not hex, an empty meter number, month
  // 13 and a null. Each becomes an issue in file order, and the last element is still imported.
  std::string doc = R"([
    {"meter_id": "11111111", "day": "2024-01-01", "received_at": "2024-01-01T12:00:00+01:00", "rssi": -70, "raw_hex": "zz"},
    {"meter_id": "", "day": "2024-01-01", "raw_hex": "aa"},
    {"meter_id": "22222222", "day": "2024-13-01", "raw_hex": "aa"},
    null,
    {"meter_id": "33333333", "day": "2024-01-03", "raw_hex": "aa"}
  ] trailing text is not read)";
  auto report = ImportFile(*store_, WriteFile("c.json", doc)).value();
  EXPECT_EQ(report.EntriesInserted, 1);
  ASSERT_EQ(report.Issues.size(), 4u);
  EXPECT_EQ(report.Issues[0].File, R"(meter "11111111", day "2024-01-01")");
  EXPECT_EQ(report.Issues[0].Err.Text(), "archive: incomplete or malformed entry");
  // The null element is reported like an entry whose fields are all empty.
  EXPECT_EQ(report.Issues[3].File, R"(meter "", day "")");
  // A missing reception time is the zero instant.
  EXPECT_EQ(formatTimestamp(store_->Get("33333333", D("2024-01-03")).value()->ReceivedAt), "0001-01-01T00:53:28");
}

TEST_F(FilesTest, RefusedFiles) {
  struct Case {
    std::string name, content, error;
  };
  // Twenty blanks before the array are too many for the file to be recognised, although a mark and
  // one line break pass in the import test above.
  const Case cases[] = {
      {"blanks.json", std::string(20, ' ') + "[]", "archive: neither an archive database nor an archive JSON file"},
      {"text.txt", "hello", "archive: neither an archive database nor an archive JSON file"},
      {"empty.json", "", "archive: neither an archive database nor an archive JSON file"},
  };
  for (const Case& c : cases) {
    auto report = ImportFile(*store_, WriteFile(c.name, c.content));
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().Text(), c.error);
  }
  // This one starts like an archive but has a number where the meter text belongs. The error then
  // carries the path in front and must still answer to ErrUnknownFormat; rfind with position 0
  // tests for a prefix.
  std::string broken = WriteFile("broken.json", "[{\"meter_id\": 5}]");
  auto report = ImportFile(*store_, broken);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().Is(ErrUnknownFormat));
  EXPECT_EQ(report.error().Text().rfind("reading " + broken + ": archive: neither", 0), 0u) << report.error().Text();
  EXPECT_EQ(ImportFile(*store_, (dir_ / "missing").string()).error().Text().rfind("reading ", 0), 0u);
  // An empty array is a valid archive without entries, so the file counts as processed.
  auto empty = ImportFile(*store_, WriteFile("e.json", "[]")).value();
  EXPECT_EQ(empty.FilesProcessed, 1);
  EXPECT_EQ(empty.EntriesInserted + empty.EntriesUnchanged, 0);
}

TEST_F(FilesTest, ExportRangeIsASelfContainedDatabase) {
  Put({At("11111111", "2024-01-01"), At("11111111", "2024-01-02"), At("22222222", "2024-01-03")});
  std::string path = (dir_ / "export.db").string();
  // Of the three entries the one of January 1 lies before the range, which leaves two.
  EXPECT_EQ(store_->ExportRange(D("2024-01-02"), D("2024-01-31"), path).value(), 2);
  // No log file may remain and the journal mode must be "delete", so that the one file can be
  // copied or sent without losing entries.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "delete");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // The target exists from the first export; it is refused rather than overwritten.
  auto again = store_->ExportRange(D("2024-01-01"), D("2024-01-31"), path);
  EXPECT_EQ(again.error().Text(), "archive: " + path + " already exists");

  std::string none = (dir_ / "none.db").string();
  EXPECT_EQ(store_->ExportRange(D("2025-01-01"), D("2025-01-31"), none).value(), 0);

  // The export imports into another house as it was.
  auto other = OpenStore((dir_ / "other" / "archive.db").string()).value();
  auto report = ImportFile(*other, path).value();
  EXPECT_EQ(report.EntriesInserted, 2);
  EXPECT_TRUE(entriesEqual(other->Get("22222222", D("2024-01-03")).value().value(),
                           store_->Get("22222222", D("2024-01-03")).value().value()));
}

// A database made by hand with the given statements.
std::string MakeDatabase(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  char* error = nullptr;
  sqlite3_exec(db, sql, nullptr, nullptr, &error);
  std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  return text;
}

std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FilesTest, UploadedDatabasesAreReadAsTheyAreAndMustBeArchives) {
  const std::string row = "('11111111', '2024-01-01', '2024-01-01T12:00:00', -70, '00')";
  const std::string made = "CREATE TABLE t (meter_id TEXT, day TEXT, received_at TEXT, rssi INTEGER, raw_hex TEXT);"
                           "INSERT INTO t VALUES " + row + ";";
  // Four near misses: a view with the right name and columns, a table lacking three columns, a
  // table of another name, and a view in capitals, which SQLite treats as the same name.
  const struct {
    const char* name;
    std::string sql;
  } refused[] = {
      {"view.db", made + "CREATE VIEW telegrams AS SELECT * FROM t;"},
      {"columns.db", "CREATE TABLE telegrams (meter_id TEXT, day TEXT);"},
      {"none.db", made},
      {"upper.db", made + "CREATE TABLE Telegrams2 (x); CREATE VIEW TELEGRAMS AS SELECT * FROM t;"},
  };
  for (const auto& c : refused) {
    ASSERT_EQ(MakeDatabase(dir_ / c.name, c.sql.c_str()), "") << c.name;
    const auto report = ImportFile(*store_, (dir_ / c.name).string());
    ASSERT_FALSE(report) << c.name;
    EXPECT_THAT(report.error().Text(), ::testing::HasSubstr("no table telegrams with the columns")) << c.name;
  }

  // An archive in the write-ahead log's mode is read, and neither it nor its
  // folder is changed: no journal converted, no file beside it.
  const auto upload = dir_ / "upload" / "archive.db";
  std::filesystem::create_directories(upload.parent_path());
  // The checkpoint moves all content from the log into the main file, so the side files can be
  // removed below without loss, while the file itself stays marked as WAL. The additional column
  // shows that more columns than the needed ones are accepted.
  ASSERT_EQ(MakeDatabase(upload, ("PRAGMA journal_mode=WAL; CREATE TABLE telegrams (meter_id TEXT, day TEXT, "
                                  "received_at TEXT, rssi INTEGER, raw_hex TEXT, extra TEXT);"
                                  "INSERT INTO telegrams (meter_id, day, received_at, rssi, raw_hex) VALUES " +
                                  row + "; PRAGMA wal_checkpoint(TRUNCATE);")
                                     .c_str()),
            "");
  std::filesystem::remove(upload.string() + "-wal");
  std::filesystem::remove(upload.string() + "-shm");
  const std::string before = Bytes(upload);
  const auto report = ImportFile(*store_, upload.string());
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->EntriesInserted, 1);
  EXPECT_EQ(Bytes(upload), before);
  // Counts the folder's contents: the uploaded database alone, with no -wal, -shm or journal next
  // to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(upload.parent_path()), {}), 1);
}

TEST_F(FilesTest, LastBackupMarker) {
  std::filesystem::create_directories(dir_ / "md");
  // This file is never created; its path only tells LastBackup in which folder to look for
  // last-backup.json. Without the marker the answer is nullopt, not an error.
  std::string md = (dir_ / "md" / "stammdaten.bin").string();
  EXPECT_EQ(LastBackup(md).value(), std::nullopt);
  WriteFile("md/last-backup.json", R"({"At": "2026-11-30T18:05:00+01:00", "Dest": "E:\\backup"})");
  auto info = LastBackup(md).value().value();
  EXPECT_EQ(info.Dest, "E:\\backup");
  // 18:05 at +01:00 is 17:05 UTC.
  EXPECT_EQ(info.At, Instant(std::chrono::sys_days{std::chrono::year{2026} / 11 / 30} + std::chrono::hours{17} +
                             std::chrono::minutes{5}));
  // A marker that exists but cannot be parsed is an error, unlike a missing one.
  WriteFile("md/last-backup.json", "{");
  EXPECT_FALSE(LastBackup(md));
}

}  // namespace
}  // namespace orvanta::archive
