/*
 * Tests the program's shell: icon drawing and the icon file, command line options, version labels,
 * the fetch summary and the tray. The icon tests decode the PNG bytes again with libpng and
 * compare single pixels or the file's directory. The summary test works on a real house in a
 * temporary directory, and the tray test depends on the platform.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <regex>

#include <unistd.h>

#include <filesystem>

#include "orvanta/app/program.h"
#include "orvanta/app/run.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/web/server.h"
#include "orvanta/app/tray.h"

namespace orvanta::app {
namespace {

// The image back from its PNG bytes, as RGBA rows.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 4> At(int x, int y) const {
    // Rows lie one after another, four bytes a pixel: At(1, 1) in a 32 pixel wide image starts at
    // byte 132. Nothing checks the range, so callers check the size first.
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

Image Decode(const Bytes& png) {
  png_image image{};
  // libpng's simplified API refuses an image whose version is not set before the read begins.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Set after the header is read, which fills in the file's own format; finishing the read then
  // converts to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  Image out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, as At expects.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr));
  return out;
}

TEST(Icon, PixelsOfTheMark) {
  const Image big = Decode(Icon(32));
  ASSERT_EQ(big.width, 32);
  ASSERT_EQ(big.height, 32);
  EXPECT_EQ(big.At(0, 0)[3], 0);
  // An edge pixel: full colour with an alpha of 16, about a sixteenth of 255, so the colour is not
  // premultiplied.
  EXPECT_EQ(big.At(1, 1), (std::array<int, 4>{31, 111, 235, 16}));
  EXPECT_EQ(big.At(16, 3), (std::array<int, 4>{31, 111, 235, 255}));
  EXPECT_EQ(big.At(16, 8), (std::array<int, 4>{255, 255, 255, 255}));
  const Image small = Decode(Icon(16));
  ASSERT_EQ(small.width, 16);
  // A blend of 15/16 white and 1/16 of the blue: for red, 31 + 224 * 15/16 = 241.
  EXPECT_EQ(small.At(8, 4), (std::array<int, 4>{241, 246, 254, 255}));
}

TEST(Icon, FileHoldsOnePNGPerSizeWhereItsDirectorySays) {
  const Bytes file = IconFile({16, 32, 256});
  // Reads a little-endian number from its highest byte down; at() throws if the file is too short.
  auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | file.at(at + i);
    return v;
  };
  ASSERT_EQ(le(0, 2), 0u);
  ASSERT_EQ(le(2, 2), 1u);
  ASSERT_EQ(le(4, 2), 3u);
  const int sides[] = {16, 32, 256};
  // The first image follows the 6-byte header and three 16-byte directory entries, at 54. From
  // there end tracks where the next image must start, so gaps and overlaps both fail.
  std::size_t end = 6 + 3 * 16;
  for (int i = 0; i < 3; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // The width field is one byte, so 256 is stored as 0.
    EXPECT_EQ(le(entry, 1), sides[i] == 256 ? 0u : static_cast<std::uint32_t>(sides[i]));
    EXPECT_EQ(le(entry + 6, 2), 32u);
    const std::uint32_t size = le(entry + 8, 4), offset = le(entry + 12, 4);
    EXPECT_EQ(offset, end);
    const Bytes png(file.begin() + offset, file.begin() + offset + size);
    EXPECT_EQ(png, Icon(sides[i]));
    EXPECT_EQ(Decode(png).width, sides[i]);
    end += size;
  }
  EXPECT_EQ(end, file.size());
}

TEST(Options, Table) {
  auto run = [](std::vector<std::string> args) { return ParseOptions(args); };
  // Mixes one and two dashes, and values given after an equals sign or as the next argument.
  auto ok = run({"-data", "/srv/orvanta", "--port=9000", "-mailbox", "http://127.0.0.1:8229/v1", "-no-browser"});
  ASSERT_TRUE(ok.Config);
  EXPECT_EQ(ok.Config->Data, "/srv/orvanta");
  EXPECT_TRUE(ok.Config->ExplicitData);
  EXPECT_EQ(ok.Config->Port, 9000);
  EXPECT_EQ(ok.Config->Mailbox, "http://127.0.0.1:8229/v1");
  EXPECT_FALSE(ok.Config->Browser);

  auto defaults = run({});
  ASSERT_TRUE(defaults.Config);
  EXPECT_EQ(defaults.Config->Port, 8228);
  EXPECT_TRUE(defaults.Config->Browser);
  EXPECT_FALSE(defaults.Config->ExplicitData);
  EXPECT_FALSE(defaults.Config->Data.empty());
  EXPECT_EQ(defaults.Config->Mailbox, DefaultMailbox());
  // An empty value counts as no directory given.
  EXPECT_FALSE(run({"-data="}).Config->ExplicitData);

  for (const auto& help : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}}) {
    auto h = run(help);
    // Help yields no Config either, so the exit code of 0 is what tells it from a usage error with
    // 2.
    EXPECT_FALSE(h.Config);
    EXPECT_EQ(h.ExitCode, 0);
    EXPECT_EQ(h.Message, Usage());
  }
  auto unknown = run({"-colour"});
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_EQ(unknown.Message, "flag provided but not defined: -colour\n" + Usage());
  auto badPort = run({"-port", "achtzig"});
  EXPECT_EQ(badPort.ExitCode, 2);
  // rfind with position 0 tests for a prefix; the text after the first line is left open.
  EXPECT_EQ(badPort.Message.rfind("invalid value \"achtzig\" for flag -port: parse error\n", 0), 0u);
  EXPECT_EQ(run({"-port"}).ExitCode, 2);
  EXPECT_NE(Usage().find("  -port int\n    \tlocal port of the web interface (default 8228)\n"), std::string::npos);
}

TEST(BuildInfo, Labels) {
  // The build time differs from build to build, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(Built(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)"))) << Built();
  const struct {
    BuildFacts facts;
    std::string label;
  } cases[] = {
      {{"", "0123456789abcdef", "true", "2026-12-15T21:30:05"}, "devel-0123456+dirty vom 15.12.2026 21:30"},
      {{"", "0123456789abcdef", "false", "2026-12-15T21:30:05"}, "devel-0123456 vom 15.12.2026 21:30"},
      {{"", "abc", "false", "2026-12-15T21:30:05"}, "devel-abc vom 15.12.2026 21:30"},
      {{"1.4.0", "0123456789abcdef", "true", "2027-01-02T03:04:59"}, "1.4.0 vom 02.01.2027 03:04"},
      {{"1.4.0", "", "", "2027-01-02 03:04:59"}, "1.4.0"},  // a time not in the recorded form is left out
      {{"", "", "true", "2027-01-02T03:04:59"}, ""},
  };
  // The cases pin the precedence: a version hides commit and dirty mark, a commit is cut to seven
  // characters, or kept whole if shorter, and seconds are dropped, so 03:04:59 shows as 03:04.
  // With neither version nor commit the label is empty, even with a valid time.
  for (const auto& c : cases) EXPECT_EQ(versionLabel(c.facts), c.label) << c.label;
}

TEST(FetchSummary, NamesHousesAsTheHouseListDoes) {
  ASSERT_TRUE(telegram::Init());
  // The process id keeps test runs side by side apart; the removal below clears what an earlier
  // run with the same id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("orvanta-summary-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  web::Server server;
  server.Root = root.string();
  server.Version = "t";
  ASSERT_TRUE(server.Load());
  auto h = house::House::Create(root.string(), "Haus").value();
  auto md = h->Get();
  // Differs from the name passed to Create, so the expected text shows which of the two the
  // summary uses.
  md.Building.Name = "Lindenweg 3";  // the name the user gave in the master data
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  // Relies on a newly created house having at least one device.
  ASSERT_TRUE(h->Update([](house::Config& c) { c.Devices[0].Fetch.Error = "Zugang abgelehnt."; }));
  ASSERT_TRUE(server.addHouse(h));
  EXPECT_EQ(fetchSummary(server), "Nicht abgeholt. Lindenweg 3: Zugang abgelehnt.");
  server.Close();
  std::filesystem::remove_all(root);
}

#ifdef _WIN32
// The icon's window and loop: ready once the icon is there, notifications and
// the close request posted from another thread, the loop ends in order.
TEST(Tray, RunsUntilClosedFromAnotherThread) {
  TrayOptions options;
  options.Tip = "orvanta";
  options.Menu = {{"Öffnen", [] {}}, {"", nullptr}, {"Beenden", nullptr, true}};
  int ready = 0;
  options.Ready = [&](Tray& tray) {  // on a thread of its own
    ++ready;
    tray.Notify("orvanta", "Abgeholt.");
    // Ends the loop, so that Run below returns.
    tray.Quit();
  };
  EXPECT_TRUE(app::Run(options));
  // Read after Run has returned; a count of 1 also rules out a second Ready call.
  EXPECT_EQ(ready, 1);
}
#else
TEST(Tray, UnsupportedHere) { EXPECT_TRUE(app::Run(TrayOptions{}).error().Is(ErrUnsupported)); }
#endif

}  // namespace
}  // namespace orvanta::app
