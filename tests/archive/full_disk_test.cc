// The archive on a disk that refuses writes: SQLite runs on a file system
// layer of this test that fails every write with "disk full" while asked to.

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "orvanta/archive/files.h"

namespace orvanta::archive {
namespace {

// The switches are global because the method table below holds plain functions that cannot capture
// anything. They are atomic so that writes from any thread see them.
std::atomic<bool> gDiskFull{false};
std::atomic<int> gWritesLeft{-1};  // the writes that still succeed; -1: all
// SQLite's default layer as it was before this one was registered; the real work is passed on to
// it.
sqlite3_vfs* gReal = nullptr;

// A file of the faulty layer: the real file follows it in memory.
struct FaultyFile {
  // Has to stay the first member: SQLite only knows the sqlite3_file pointer, and F() casts it
  // back to the whole struct.
  sqlite3_file base;
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
FaultyFile* F(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f); }

// The entries follow the field order of sqlite3_io_methods. Version 3 promises the shared memory
// and fetch methods too; write-ahead logging needs the former. All but the write simply forward,
// with the real file in place of the wrapper.
const sqlite3_io_methods kMethods = {
    3,
    [](sqlite3_file* f) { return F(f)->Real()->pMethods->xClose(F(f)->Real()); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return F(f)->Real()->pMethods->xRead(F(f)->Real(), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      // Refused before the real file is touched, so a failed write leaves no partial data.
      if (gDiskFull || gWritesLeft == 0) return SQLITE_FULL;
      // Only a positive allowance counts down; -1 stays as it is and means no limit.
      if (gWritesLeft > 0) --gWritesLeft;
      return F(f)->Real()->pMethods->xWrite(F(f)->Real(), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 s) { return F(f)->Real()->pMethods->xTruncate(F(f)->Real(), s); },
    [](sqlite3_file* f, int fl) { return F(f)->Real()->pMethods->xSync(F(f)->Real(), fl); },
    [](sqlite3_file* f, sqlite3_int64* s) { return F(f)->Real()->pMethods->xFileSize(F(f)->Real(), s); },
    [](sqlite3_file* f, int l) { return F(f)->Real()->pMethods->xLock(F(f)->Real(), l); },
    [](sqlite3_file* f, int l) { return F(f)->Real()->pMethods->xUnlock(F(f)->Real(), l); },
    [](sqlite3_file* f, int* r) { return F(f)->Real()->pMethods->xCheckReservedLock(F(f)->Real(), r); },
    [](sqlite3_file* f, int op, void* a) { return F(f)->Real()->pMethods->xFileControl(F(f)->Real(), op, a); },
    [](sqlite3_file* f) { return F(f)->Real()->pMethods->xSectorSize(F(f)->Real()); },
    [](sqlite3_file* f) { return F(f)->Real()->pMethods->xDeviceCharacteristics(F(f)->Real()); },
    [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
      return F(f)->Real()->pMethods->xShmMap(F(f)->Real(), p, s, e, m);
    },
    [](sqlite3_file* f, int o, int n, int fl) { return F(f)->Real()->pMethods->xShmLock(F(f)->Real(), o, n, fl); },
    [](sqlite3_file* f) { F(f)->Real()->pMethods->xShmBarrier(F(f)->Real()); },
    [](sqlite3_file* f, int d) { return F(f)->Real()->pMethods->xShmUnmap(F(f)->Real(), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return F(f)->Real()->pMethods->xFetch(F(f)->Real(), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return F(f)->Real()->pMethods->xUnfetch(F(f)->Real(), o, p); },
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  FaultyFile* f = F(file);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open. The table is
  // therefore entered only once the real file is open.
  f->base.pMethods = nullptr;
  const int rc = gReal->xOpen(gReal, name, f->Real(), flags, outFlags);
  if (rc == SQLITE_OK) f->base.pMethods = &kMethods;
  return rc;
}

// The layer becomes SQLite's default, so the store opens its files through it.
void InstallFaultyLayer() {
  // Static, since SQLite keeps the pointer after registration. The initialiser runs once, before
  // the first registration; a later lookup would find this layer itself, and Open would call
  // itself without end.
  static sqlite3_vfs vfs = [] {
    gReal = sqlite3_vfs_find(nullptr);
    // The copy takes over the other functions, such as deleting and checking files, and only
    // opening is replaced.
    sqlite3_vfs v = *gReal;
    v.zName = "orvanta-faulty";
    // SQLite allocates this many bytes per file: the wrapper plus the room behind it that Real()
    // points to.
    v.szOsFile = static_cast<int>(sizeof(FaultyFile)) + gReal->szOsFile;
    v.xOpen = Open;
    v.pNext = nullptr;
    return v;
  }();
  sqlite3_vfs_register(&vfs, 1);
}

class FullDiskTest : public StoreTest {
 protected:
  void SetUp() override {
    // Has to come before the store is opened, because a connection picks its layer when it opens.
    InstallFaultyLayer();
    StoreTest::SetUp();
  }
  void TearDown() override {
    // Reset before the base class closes the store, so closing can write and the next test does
    // not start on a full disk.
    gDiskFull = false;
    gWritesLeft = -1;
    StoreTest::TearDown();
  }
};

TEST_F(FullDiskTest, AnImportThatCannotBeWrittenFailsAndStoresNothing) {
  Put({At("11111111", "2024-01-01")});
  std::vector<Entry> entries;
  for (int d = 2; d <= 28; ++d) entries.push_back(At("11111111", fmt::format("2024-01-{:02}", d)));
  const auto path = (dir_ / "import.json").string();
  {
    // Written through a plain stream, which the faulty layer does not touch. The block closes the
    // stream, so the file is complete before the import reads it.
    std::ofstream out(path);
    WriteJSON(out, entries);
  }
  // Full only during the import, so that the later reads and the second attempt run undisturbed.
  gDiskFull = true;
  const auto report = ImportFile(*store_, path);
  gDiskFull = false;
  ASSERT_FALSE(report) << "a failed import reported " << report->EntriesInserted << " entries as inserted";
  EXPECT_THAT(report.error().Text(), ::testing::HasSubstr("full")) << report.error().Text();
  EXPECT_EQ(store_->AllEntries().value().size(), 1u);

  // With room on the disk again the same file imports whole.
  const auto again = ImportFile(*store_, path);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->EntriesInserted, 27);
  EXPECT_EQ(store_->AllEntries().value().size(), 28u);
}

TEST_F(FullDiskTest, AMergeThatRunsOutOfRoomStoresNothingOfIt) {
  Put({At("11111111", "2024-01-01")});
  // Many pages of telegrams: room for the first few entries, not for all.
  std::vector<Entry> entries;
  // 100 meters with 27 days each make 2700 entries, and their raw text alone comes to 270,000
  // characters.
  for (int meter = 0; meter < 100; ++meter) {
    for (int d = 2; d <= 28; ++d) {
      entries.push_back(At(fmt::format("2{:07}", meter), fmt::format("2024-01-{:02}", d), std::string(100, 'b')));
    }
  }
  // The merge gets going and then fails part way, which is the case that needs a rollback; a disk
  // full from the start would not show it.
  gWritesLeft = 30;
  const auto merged = store_->MergeAll(entries);
  gWritesLeft = -1;
  ASSERT_FALSE(merged) << merged->New << " entries reported as stored";
  EXPECT_EQ(store_->AllEntries().value().size(), 1u);

  const auto again = store_->MergeAll(entries);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->New, 2700);
  EXPECT_EQ(store_->AllEntries().value().size(), 2701u);
}

}  // namespace
}  // namespace orvanta::archive
