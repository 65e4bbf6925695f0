/*
 * Checks how the program's command line for starting at login is built, stored and judged when
 * read back. A configuration becomes an argument list and then one quoted command, which a desktop
 * entry or, on Windows, a registry value holds. Both stores are driven through the same State and
 * Set calls, and the fixtures also plant entries directly, so State has to report what is stored
 * now, not what Set last wrote. On says that an entry is active, Elsewhere that an active one
 * starts a different program. The last test covers where data goes when the program sits in a
 * system folder.
 */
#include "orvanta/app/autostart.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvanta/common/file.h"

namespace orvanta::app {
namespace {

using ::testing::HasSubstr;

TEST(StartCommand, RepeatsOnlyTheOptionsThatDifferFromTheDefaults) {
  struct Case {
    Config config;
    const char* want;
  };
  const std::string mailbox(DefaultMailbox());
  // The second Config field decides whether -data is repeated, not the path itself: "/x" with
  // false is left out, "/srv/Häuser" with true is written. Port and mailbox appear only when they
  // differ from the defaults, and -no-browser appears in every row.
  for (const Case& c : {
           Case{{"/x", false, kDefaultPort, mailbox, true}, R"("/opt/orvanta/orvanta" -no-browser)"},
           Case{{"/srv/Häuser", true, kDefaultPort, mailbox, true},
                R"("/opt/orvanta/orvanta" -no-browser -data "/srv/Häuser")"},
           Case{{"/x", false, 9000, "http://127.0.0.1:9/v1", true},
                R"("/opt/orvanta/orvanta" -no-browser -port 9000 -mailbox "http://127.0.0.1:9/v1")"},
       }) {
    EXPECT_EQ(startCommand(startArgs("/opt/orvanta/orvanta", c.config, c.config.Data)), c.want);
  }
  EXPECT_TRUE(usableProgramFile("/home/a/orvanta/orvanta"));
  // A program run from a temporary build folder would be gone by the next login, so such a path is
  // refused, as is an empty one.
  EXPECT_FALSE(usableProgramFile("/tmp/go-build123/b001/exe/orvanta"));
  EXPECT_FALSE(usableProgramFile(""));
}

#ifndef _WIN32
TEST(DesktopExec, QuotesWhatTheShellWouldSplitOrExpand) {
  EXPECT_EQ(desktopExec({"/usr/bin/orvanta", "-no-browser"}), "/usr/bin/orvanta -no-browser");
  // A desktop entry is unescaped twice, first as a string value and then as a quoted argument.
  // That is why $ and " each get two backslashes in the file.
  EXPECT_EQ(desktopExec({"/home/a/Mein Haus/orvanta", "-data", "/home/a/$HOME \"x\""}),
            R"("/home/a/Mein Haus/orvanta" -data "/home/a/\\$HOME \\"x\\"")");
  // A single % starts a field code in an Exec line, so a literal one is doubled. It needs no
  // quotes.
  EXPECT_EQ(desktopExec({"/a/100%/orvanta"}), "/a/100%%/orvanta");
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder lies one level below a directory named after the process id, and SetUp leaves
    // both missing. Set(true) therefore has to create the path itself, and removing the parent
    // clears everything.
    folder_ = std::filesystem::temp_directory_path() / ("orvanta-autostart-" + std::to_string(::getpid())) / "autostart";
    std::filesystem::remove_all(folder_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(folder_.parent_path()); }
  std::string Entry() const { return ReadWholeFile((folder_ / "orvanta.desktop").string()).value_or(""); }
  // `extra` must bring its own line end. The stream is a temporary, closed at the end of the
  // statement, so the entry is on disk before State reads it.
  void WriteEntry(const std::string& exec, const std::string& extra = "") {
    std::filesystem::create_directories(folder_);
    std::ofstream((folder_ / "orvanta.desktop").string()) << "[Desktop Entry]\nType=Application\nExec=" << exec
                                                            << "\n" << extra;
  }
  std::filesystem::path folder_;
  const std::vector<std::string> args_ = {"/home/a/orvanta/orvanta", "-no-browser", "-data", "/home/a/Häuser"};
};

TEST_F(XdgAutostartTest, SwitchesTheEntryOnAndOff) {
  auto autostart = NewXdgAutostart(args_, folder_.string());
  EXPECT_EQ(autostart->Label(), "Beim Anmelden starten");
  auto state = autostart->State();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->On);
  ASSERT_TRUE(autostart->Set(false));  // clearing a missing entry is no error

  ASSERT_TRUE(autostart->Set(true));
  // The line breaks on both sides pin the whole Exec line, so an extra argument or added quotes
  // would fail.
  EXPECT_THAT(Entry(), HasSubstr("\nExec=/home/a/orvanta/orvanta -no-browser -data /home/a/Häuser\n"));
  state = autostart->State();
  EXPECT_TRUE(state->On);
  EXPECT_FALSE(state->Elsewhere);

  ASSERT_TRUE(autostart->Set(false));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "orvanta.desktop"));
  EXPECT_FALSE(autostart->State()->On);
}

TEST_F(XdgAutostartTest, EntriesOfAnotherPlaceOrCase) {
  auto autostart = NewXdgAutostart(args_, folder_.string());
  struct Case {
    std::string exec, extra;
    bool on, elsewhere;
  };
  // Row one differs only in letter case, Ä included, and still counts as this program. In the last
  // two rows the entry is switched off by its extra line, and then Elsewhere stays false even for
  // another path.
  for (const Case& c : {Case{"/HOME/A/orvanta/ORVANTA -no-browser -data /home/a/HÄUSER", "", true, false},
                        Case{"/media/alt/orvanta -no-browser", "", true, true},
                        Case{"/home/a/orvanta/orvanta -no-browser -data /home/a/Häuser", "Hidden=true\n", false, false},
                        Case{"/media/alt/orvanta", "X-GNOME-Autostart-enabled=false\n", false, false}}) {
    WriteEntry(c.exec, c.extra);
    const auto state = autostart->State();
    ASSERT_TRUE(state) << c.exec;
    EXPECT_EQ(state->On, c.on) << c.exec;
    EXPECT_EQ(state->Elsewhere, c.elsewhere) << c.exec;
  }
  WriteEntry("/media/alt/orvanta -no-browser");
  ASSERT_TRUE(autostart->Set(true));  // saving ticked points it here again
  EXPECT_FALSE(autostart->State()->Elsewhere);
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeMadeIsAnError) {
  std::filesystem::create_directories(folder_.parent_path());
  // A regular file in the folder's place makes creating it fail even for root, which denied
  // permissions would not.
  std::ofstream(folder_.string()) << "a file where the folder belongs";
  auto autostart = NewXdgAutostart(args_, folder_.string());
  EXPECT_FALSE(autostart->Set(true));
}
#endif

#ifdef _WIN32
// Against the real registry, below a key of its own in HKEY_CURRENT_USER.
class RegistryAutostartTest : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\orvanta-test"); }
  void Store(const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), 0);
    // The size is in bytes and includes the terminating zero, as REG_SZ expects: a text of 10
    // characters is stored as 22 bytes.
    RegSetValueExW(key, L"orvanta", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  static constexpr const wchar_t* kPath = L"Software\\orvanta-test\\Run";
  const std::string command_ = R"("C:\Programme\orvanta\orvanta.exe" -no-browser -data "D:\Häuser")";
};

TEST_F(RegistryAutostartTest, SwitchesTheValueAndSeesOtherPlaces) {
  auto autostart = NewRegistryAutostart(command_, kPath);
  EXPECT_EQ(autostart->Label(), "Mit Windows starten");
  auto state = autostart->State();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->On);           // no key at all
  ASSERT_TRUE(autostart->Set(false));  // clearing a missing value is no error
  ASSERT_TRUE(autostart->Set(true));
  state = autostart->State();
  EXPECT_TRUE(state->On);
  EXPECT_FALSE(state->Elsewhere);     // the umlaut came back as written

  Store(LR"("c:\PROGRAMME\orvanta\ORVANTA.exe" -no-browser -data "d:\häuser")");
  EXPECT_FALSE(autostart->State()->Elsewhere);  // letter case does not count
  Store(LR"("E:\alt\orvanta.exe" -no-browser)");
  EXPECT_TRUE(autostart->State()->Elsewhere);
  ASSERT_TRUE(autostart->Set(true));
  EXPECT_FALSE(autostart->State()->Elsewhere);
  ASSERT_TRUE(autostart->Set(false));
  EXPECT_FALSE(autostart->State()->On);
}
#endif

}  // namespace
}  // namespace orvanta::app

namespace orvanta::app {
namespace {

#ifndef _WIN32
TEST(DataFolder, AProgramAmongTheSystemsKeepsHousesInTheUsersFolder) {
  EXPECT_TRUE(systemProgramFolder("/usr/bin"));
  EXPECT_TRUE(systemProgramFolder("/usr/local/bin"));
  EXPECT_FALSE(systemProgramFolder("/home/a/orvanta"));
  // The match must end at a path separator, since a bare prefix test for "/usr" would accept this
  // folder.
  EXPECT_FALSE(systemProgramFolder("/usrx/orvanta"));
  const char* before = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards `before` only tells
  // whether the variable was set, so that an unset one is removed again instead of being left
  // empty.
  const std::string saved = before ? before : "";
  ::setenv("XDG_DATA_HOME", "/srv/daten", 1);
  EXPECT_EQ(userDataFolder(), "/srv/daten/orvanta");
  ::setenv("XDG_DATA_HOME", "relativ", 1);  // only an absolute folder counts
  EXPECT_TRUE(userDataFolder().ends_with("/.local/share/orvanta"));
  if (before) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}
#endif

}  // namespace
}  // namespace orvanta::app
