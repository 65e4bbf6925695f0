// The program as a user starts it: a process on a data folder and a port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "orvanta/common/file.h"
#include "orvanta/testsupport/local_server.h"
#include "program.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using orvanta::testprogram::FreePort;
using orvanta::testprogram::Process;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvanta-run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                        "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `browser`: let the program open its start link (through the xdg-open
  // found first on PATH) instead of passing --no-browser.
  std::unique_ptr<Process> Start(const std::string& data, const std::string& name, bool browser = false,
                                 char** env = environ) {
    std::vector<std::string> args = {ORVANTA_BINARY, "-data", data, "-port", std::to_string(port_), "-mailbox",
                                           "http://127.0.0.1:9/v1//"};
    if (!browser) args.push_back("--no-browser");
    auto p = orvanta::testprogram::Spawn(args, dir_ / (name + ".out"), dir_ / (name + ".err"), env);
    EXPECT_NE(p->pid, 0);
    return p;
  }
  std::string Read(const fs::path& p) { return orvanta::ReadWholeFile(p.string()).value_or(""); }
  // Generous: a loaded build machine may take seconds to start a process;
  // the loop ends as soon as the file is there.
  static constexpr int kPolls = 3000;
  bool WaitFor(const fs::path& p) {
    for (int i = 0; i < kPolls && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
  }

  fs::path dir_;
  int port_ = 0;
};

TEST_F(RunTest, StartsOnceServesTheStartLinkAndEndsOnInterrupt) {
  const fs::path data = dir_ / "data";
  auto p = Start(data.string(), "first");
  const fs::path startFile = data / ".orvanta-start";
  ASSERT_TRUE(WaitFor(startFile)) << Read(p->err);
  const std::string url = Read(startFile);
  ASSERT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/start\\?k=[0-9a-f]{64}\n"));
  struct stat st {};
  ::stat(startFile.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = url.substr(url.find("k=") + 2, 64);

  httplib::Client c("127.0.0.1", port_);
  auto res = c.Get("/start?k=" + key);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->get_header_value("Set-Cookie"), HasSubstr("orvanta=" + key + ";"));
  res = c.Get("/", {{"Cookie", "orvanta=" + key}, {"Host", "LOCALHOST:" + std::to_string(port_)}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(c.Get("/", {{"Cookie", "orvanta=" + key}, {"Host", "localhost:1"}})->status, 421);

  const std::string log = Read(data / "orvanta.log");
  EXPECT_THAT(log, HasSubstr("level=INFO msg=started"));
  EXPECT_THAT(log, HasSubstr("mailbox=http://127.0.0.1:9/v1//"));  // the option as typed
  EXPECT_THAT(Read(dir_ / "first.out"), HasSubstr("Mailbox: http://127.0.0.1:9/v1//"));

  // A second start on the same folder leaves quietly and keeps the log.
  auto second = Start(data.string(), "second");
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(Read(data / "orvanta.log"), log);
  // Another folder on the same port is refused.
  auto other = Start((dir_ / "other").string(), "other");
  EXPECT_EQ(other->Wait(), 1);
  EXPECT_THAT(Read(other->err), HasSubstr("orvanta: Port " + std::to_string(port_) + " ist belegt: "));

  ::kill(p->pid, SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(fs::exists(startFile));
}

TEST_F(RunTest, StaleStartFileDoesNotCountAsARunningInstance) {
  LocalServer holder;  // another program on the port
  port_ = holder.Bind();
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  orvanta::WriteFileAtomic((data / ".orvanta-start").string(), "http://127.0.0.1:1/start?k=x\n");
  auto p = Start(data.string(), "stale");
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_THAT(Read(p->err), HasSubstr("ist belegt: listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "));
  EXPECT_FALSE(fs::exists(data / "orvanta.log"));
}

TEST_F(RunTest, TheBrowserStartsWithSignalsAsUsual) {
  // A stand-in for xdg-open that notes the signal mask it was started with.
  // It reads its own status with builtins only: while the shell waits for
  // a command it runs, it blocks every signal itself.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir_ / "seen";
  orvanta::WriteFileAtomic((bin / "xdg-open").string(),
                           "#!/bin/sh\nwhile read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done < /proc/$$/status > " +
                               seen.string() + ".tmp\nmv " +
                               seen.string() + ".tmp " + seen.string() + "\necho \"$1\" >> " + seen.string() + "\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  std::vector<std::string> vars = {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + dir_.string()};
  std::vector<char*> env;
  for (auto& v : vars) env.push_back(v.data());
  env.push_back(nullptr);

  const fs::path data = dir_ / "data";
  auto p = Start(data.string(), "browser", true, env.data());
  ASSERT_TRUE(WaitFor(seen)) << Read(p->err);
  ASSERT_TRUE(WaitFor(data / ".orvanta-start"));
  for (int i = 0; i < kPolls && Read(seen).find("/start?k=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string state = Read(seen);
  EXPECT_THAT(state, HasSubstr("SigBlk:\t0000000000000000\n")) << state;
  // Neither ignored: SIGINT, SIGPIPE, SIGTERM (bits 1, 12 and 14 of the mask).
  const auto ignored = std::stoull(state.substr(state.find("SigIgn:\t") + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ((1u << 1) | (1u << 12) | (1u << 14)), 0u) << state;
  EXPECT_THAT(state, HasSubstr(Read(data / ".orvanta-start")));
  ::kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(RunTest, TerminationEndsCleanlyToo) {
  const fs::path data = dir_ / "data";
  auto p = Start(data.string(), "term");
  ASSERT_TRUE(WaitFor(data / ".orvanta-start"));
  ::kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(fs::exists(data / ".orvanta-start"));
}

}  // namespace
