// The program under faults: killed at random moments while it saves, and
// serving from a disk that is full.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "orvanta/common/file.h"
#include "orvanta/house/house.h"
#include "orvanta/masterdata/masterdata.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/testsupport/local_server.h"
#include "program.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using orvanta::testprogram::Process;

constexpr std::uint32_t kNoon = 1719828000;  // 2024-07-01 12:00 Berlin
constexpr char kDay[] = "2024-07-01";

std::string MeterNumber(int n) { return fmt::format("{:08d}", 30000000 + n); }

// A backup.bin of the collector with one telegram for each meter numbered
// from `first` on.
orvanta::Bytes BackupOf(int first, int count = 1) {
  std::vector<orvanta::testsupport::BackupEntry> entries;
  for (int n = first; n < first + count; ++n) {
    entries.push_back({kNoon, -70, orvanta::testsupport::TelegramBuilder().Meter(MeterNumber(n)).ShortHeader(1, 0, 0).Build()});
  }
  return orvanta::testsupport::BuildBackup(entries);
}

// The program's pages as a logged-in browser sees them.
class Browser {
 public:
  Browser(int port, const std::string& key)
      : port_(port), key_(key), client_("127.0.0.1", port), cookie_{{"Cookie", "orvanta=" + key}} {
    client_.set_read_timeout(60);
    client_.set_url_encode(false);  // a redirect's address is sent as given
    client_.Get("/start?k=" + key);
  }
  httplib::Result Get(const std::string& path) { return client_.Get(path, cookie_); }
  // Another tab of the same browser, with a connection of its own.
  std::unique_ptr<Browser> Tab() const {
    auto tab = std::make_unique<Browser>(port_, key_);
    tab->token_ = token_;
    return tab;
  }
  // Reads the form token from the master data page of the house.
  bool TakeToken(const std::string& house) {
    const auto page = Get("/house/" + house + "/masterdata");
    std::smatch m;
    static const std::regex token("name=\"csrf_token\" value=\"([0-9a-f]+)\"");
    if (!page || !std::regex_search(page->body, m, token)) return false;
    token_ = m[1];
    return true;
  }
  httplib::Result Post(const std::string& path, httplib::Params fields) {
    fields.emplace("csrf_token", token_);
    // A master data form carries the version of the page it is on.
    if (const auto at = path.find("/masterdata"); at != std::string::npos && !fields.contains("md_version")) {
      const auto page = client_.Get(path.substr(0, at) + "/masterdata", cookie_);
      std::smatch m;
      if (page && std::regex_search(page->body, m, std::regex(R"re(name="md_version" value="([0-9a-f]+)")re"))) {
        fields.emplace("md_version", m[1]);
      }
    }
    return client_.Post(path, cookie_, fields);
  }
  httplib::Result PostBackup(const std::string& path, const orvanta::Bytes& backup) {
    const httplib::MultipartFormDataItems items = {
        {"csrf_token", token_, "", ""},
        {"file", std::string(backup.begin(), backup.end()), "backup.bin", "application/octet-stream"}};
    return client_.Post(path, cookie_, items);
  }

 private:
  int port_;
  std::string key_;
  httplib::Client client_;
  httplib::Headers cookie_;
  std::string token_;
};

// A change the program answered as done: a redirect without an error.
bool Saved(const httplib::Result& res) {
  return res && res->status == 303 && res->get_header_value("Location").find("error=") == std::string::npos;
}

std::string ReadFile(const fs::path& p) { return orvanta::ReadWholeFile(p.string()).value_or("<missing>"); }

std::string IntegrityOf(const fs::path& archive) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(archive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    result.clear();
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvanta-fault-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    data_ = dir_ / "data";
    fs::create_directories(data_);
    port_ = orvanta::testprogram::FreePort();
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(dir_);
  }

  // Starts the program and logs in; a killed program leaves its start file
  // behind, so the new one is known by a start link of its own.
  std::unique_ptr<Browser> Start(const std::string& mailbox = "http://127.0.0.1:9/v1/") {
    const fs::path startFile = data_ / ".orvanta-start";
    const std::string stale = ReadFile(startFile);
    program_ = orvanta::testprogram::Spawn({ORVANTA_BINARY, "-data", data_.string(), "-port", std::to_string(port_),
                                            "-mailbox", mailbox, "--no-browser"},
                                           dir_ / "out", dir_ / "err");
    std::string link = stale;
    // Generous: a loaded machine may take seconds to start a process; the
    // loop ends as soon as the link is there.
    for (int i = 0; i < 3000 && (link == stale || link == "<missing>"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      link = ReadFile(startFile);
    }
    const auto at = link.find("k=");
    if (link == stale || at == std::string::npos) {
      ADD_FAILURE() << "no start link: " << ReadFile(dir_ / "err");
      return nullptr;
    }
    return std::make_unique<Browser>(port_, link.substr(at + 2, 64));
  }

  fs::path dir_;
  fs::path data_;
  int port_ = 0;
  std::unique_ptr<Process> program_;
};

// What the program answered as saved, by kind of change.
struct Answered {
  std::mutex mu;
  std::set<std::string> units, devices;
  std::set<int> meters;
  int count = 0;
};

// One change of the stream: a unit in the master data, a device in the
// house's settings or an imported backup in the archive.
bool Change(Browser& b, int n, Answered& answered) {
  const std::string name = std::to_string(n);
  switch (n % 3) {
    case 0: {
      if (!Saved(b.Post("/house/Haus/masterdata/unit", {{"id", "U" + name}, {"area", "50"}}))) return false;
      std::lock_guard lock(answered.mu);
      answered.units.insert("U" + name);
      break;
    }
    case 1: {
      if (!Saved(b.Post("/house/Haus/device/add", {{"name", "G" + name}}))) return false;
      std::lock_guard lock(answered.mu);
      answered.devices.insert("G" + name);
      break;
    }
    default: {
      if (!Saved(b.PostBackup("/house/Haus/import", BackupOf(n)))) return false;
      std::lock_guard lock(answered.mu);
      answered.meters.insert(n);
    }
  }
  std::lock_guard lock(answered.mu);
  ++answered.count;
  return true;
}

void ExpectEverythingAnsweredIsThere(const fs::path& folder, Answered& answered) {
  EXPECT_EQ(IntegrityOf(folder / "archive.db"), "ok");
  auto h = orvanta::house::House::Open(folder.string());
  ASSERT_TRUE(h) << h.error().Text();
  const auto md = (*h)->Get();
  EXPECT_THAT(orvanta::masterdata::Validate(md).Errors, ::testing::IsEmpty());
  std::set<std::string> units, devices;
  for (const auto& u : md.Units) units.insert(u.ID);
  for (const auto& d : (*h)->Config().Devices) devices.insert(d.Name);
  std::lock_guard lock(answered.mu);
  EXPECT_THAT(units, ::testing::IsSupersetOf(answered.units));
  EXPECT_THAT(devices, ::testing::IsSupersetOf(answered.devices));
  const auto day = orvanta::telegram::ParseDay(kDay).value();
  for (const int n : answered.meters) {
    const auto stored = (*h)->Store().Get(MeterNumber(n), day);
    EXPECT_TRUE(stored && *stored) << "meter " << MeterNumber(n);
  }
  EXPECT_TRUE((*h)->Close());
}

TEST_F(FaultTest, KilledWhileSavingItKeepsEveryAnsweredChange) {
  constexpr int kKills = 100;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Answered answered;
  int next = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    auto browser = Start();
    ASSERT_TRUE(browser);
    if (kill == 0) {
      ASSERT_TRUE(Saved(browser->Post("/house/new", {{"name", "Haus"}})));
    }
    ASSERT_TRUE(browser->TakeToken("Haus")) << "round " << kill;

    // Changes stream in until the program is gone; it is killed after a
    // few answered ones, at a moment somewhere inside the next.
    std::atomic<bool> stop{false};
    std::condition_variable progressed;
    const int before = answered.count;
    std::thread writer([&] {
      while (!stop) {
        if (Change(*browser, next++, answered)) progressed.notify_all();
      }
    });
    const int wanted = std::uniform_int_distribution(0, 3)(random);
    {
      std::unique_lock lock(answered.mu);
      progressed.wait_for(lock, std::chrono::seconds(60), [&] { return answered.count >= before + wanted; });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 20000)(random)));
    ::kill(program_->pid, SIGKILL);
    EXPECT_EQ(program_->Wait(), 128 + SIGKILL);
    stop = true;
    writer.join();
    ExpectEverythingAnsweredIsThere(data_ / "Haus", answered);
    if (HasFatalFailure() || HasFailure()) FAIL() << "after kill " << kill + 1;
  }
  RecordProperty("answered_changes", answered.count);
  std::printf("%d kills survived, %d answered changes all kept\n", kKills, answered.count);
}

// The data folder on a small file system of its own, mounted where only
// this test process and its children see it.
// A mailbox and a device on the network that take every request and answer
// none until the test ends.
class Silent {
 public:
  Silent() {
    server_.Http().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.status = 503;
    });
    server_.Start();
  }
  ~Silent() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  std::string Base(const std::string& path) const { return server_.Base(path); }
  bool WaitForHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  LocalServer server_;
};

TEST_F(FaultTest, QuittingEndsAtOnceWhileADeviceSetupAndAFetchWait) {
  Silent network;
  auto b = Start(network.Base("/v1"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(Saved(b->Post("/house/new", {{"name", "Haus"}})));
  ASSERT_TRUE(b->TakeToken("Haus"));
  // The mailbox would hold the fetch for its 60 s, the device its setup for
  // its 20 s per request.
  auto tab = b->Tab();
  std::thread fetch([&] { b->Post("/house/Haus/refresh", {}); });
  std::thread setup([&] {
    tab->Post("/house/Haus/device/setup", {{"dev", "0"}, {"address", network.Base("")}, {"device_password", "x"}});
  });
  ASSERT_TRUE(network.WaitForHeld(2));

  const auto asked = std::chrono::steady_clock::now();
  ::kill(program_->pid, SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  fetch.join();
  setup.join();
  EXPECT_FALSE(fs::exists(data_ / ".orvanta-start"));
  EXPECT_THAT(ReadFile(data_ / "orvanta.log"), HasSubstr("msg=started"));
  Answered nothing;
  ExpectEverythingAnsweredIsThere(data_ / "Haus", nothing);
}

class FullDiskTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "a private tmpfs needs root";
    }
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("orvanta-full", data_.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    program_.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    FaultTest::TearDown();
  }
  // Fills what is left of the file system.
  void Fill() {
    std::FILE* f = std::fopen((data_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(64 << 10, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  std::string Followed(Browser& b, const httplib::Result& res) {
    if (!res || res->status != 303) return res ? res->body : "<no answer>";
    const auto page = b.Get(res->get_header_value("Location"));
    return page ? page->body : "<no answer>";
  }

  bool mounted_ = false;
};

TEST_F(FullDiskTest, SavesFailWithTheirMessageTheOldFilesStayAndPagesAreServed) {
  auto b = Start();
  ASSERT_TRUE(b);
  ASSERT_TRUE(Saved(b->Post("/house/new", {{"name", "Haus"}})));
  ASSERT_TRUE(b->TakeToken("Haus"));
  ASSERT_TRUE(Saved(b->Post("/house/Haus/masterdata/unit", {{"id", "U1"}, {"area", "50"}})));
  ASSERT_TRUE(Saved(b->Post("/house/Haus/device/add", {{"name", "Keller"}})));
  ASSERT_TRUE(Saved(b->PostBackup("/house/Haus/import", BackupOf(1))));
  const fs::path house = data_ / "Haus";
  const std::string config = ReadFile(house / "house.json");
  const std::string master = ReadFile(house / "masterdata.json");

  Fill();
  const auto unit = b->Post("/house/Haus/masterdata/unit", {{"id", "U2"}, {"area", "50"}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->status, 200);
  EXPECT_THAT(unit->body, HasSubstr("Speichern fehlgeschlagen: "));
  const auto device = b->Post("/house/Haus/device/add", {{"name", "Dach"}});
  EXPECT_FALSE(Saved(device));
  EXPECT_THAT(Followed(*b, device), HasSubstr("No space left on device"));
  // More telegrams than the archive's log has room for.
  const auto import = b->PostBackup("/house/Haus/import", BackupOf(100, 3000));
  EXPECT_FALSE(Saved(import));
  EXPECT_THAT(Followed(*b, import), HasSubstr("Speichern fehlgeschlagen: "));

  EXPECT_EQ(ReadFile(house / "house.json"), config);
  EXPECT_EQ(ReadFile(house / "masterdata.json"), master);
  EXPECT_FALSE(fs::exists(house / "house.json.tmp"));
  EXPECT_FALSE(fs::exists(house / "masterdata.json.tmp"));
  for (const char* page : {"/", "/house/Haus", "/house/Haus/settings", "/house/Haus/masterdata"}) {
    const auto res = b->Get(page);
    EXPECT_TRUE(res && res->status == 200) << page;
  }

  // With room again, saving works as before.
  fs::remove(data_ / "filler");
  EXPECT_TRUE(Saved(b->Post("/house/Haus/masterdata/unit", {{"id", "U2"}, {"area", "50"}})));
  const auto again = b->PostBackup("/house/Haus/import", BackupOf(100, 3000));
  EXPECT_TRUE(Saved(again)) << again->get_header_value("Location");
  program_.reset();
  EXPECT_EQ(IntegrityOf(house / "archive.db"), "ok");
}

}  // namespace
