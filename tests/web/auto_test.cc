/*
 * Checks the rounds that fetch uploads, provide last month's pages and send notices: first as
 * plain decisions over a hand-built config and a given instant, then against a running server. The
 * fixture sets a local mailbox beside that server, replaces its clock with a field and collects
 * its notifications in a vector, so a test moves time by assignment. An upload goes through the
 * mailbox into the house during a round, and the outcome is read from the house's config and the
 * collected texts.
 */
#include "orvanta/web/auto.h"

#include <latch>
#include <thread>

#include "collector.h"
#include "demo_house.h"
#include "fixture.h"
#include "service.h"

namespace orvanta::web {
namespace {

// cctz works out the offset for the given date, so tests can write local hours on both sides of
// the change to summer time.
Instant Berlin(int y, int m, int d, int h, int min = 0) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      cctz::convert(cctz::civil_second(y, m, d, h, min, 0), telegram::Local()));
}

// Makes one device per upload instant, in that order. The devices get no name, which is why a
// missing one is expected under its position, as "Gerät 2".
house::Config Configured(bool autoProvide, std::string provided, std::vector<Instant> uploads) {
  house::Config cfg;
  cfg.AutoProvide = autoProvide;
  cfg.Pages.Month = std::move(provided);
  for (const Instant at : uploads) {
    house::Device d;
    d.Fetch.Uploaded = at;
    cfg.Devices.push_back(d);
  }
  return cfg;
}

TEST(Rounds, FetchOnceADayAfterFiveAndHourlyWhileFailing) {
  house::FetchState state;
  state.At = Berlin(2026, 3, 2, 3);  // the start round at 03:00
  EXPECT_FALSE(fetchDue(Berlin(2026, 3, 2, 4), state));
  // The fetch at 03:00 lies before today's 05:00, so it does not count as the fetch of the day.
  EXPECT_TRUE(fetchDue(Berlin(2026, 3, 2, 5), state));
  // A fetch at 05:01 without an error settles the day, so an hour later nothing is due. The error
  // set next turns the same state into one that is tried again, long before the next morning.
  state.At = Berlin(2026, 3, 2, 5, 1);
  EXPECT_FALSE(fetchDue(Berlin(2026, 3, 2, 6, 1), state));
  state.Error = "Mailbox nicht erreichbar";
  EXPECT_TRUE(fetchDue(Berlin(2026, 3, 2, 7, 1), state));
  EXPECT_FALSE(fetchDue(Berlin(2026, 3, 3, 4, 59), state));  // never before 05:00
  EXPECT_EQ(firstOfMonth(Berlin(2026, 3, 31, 23, 59)), Berlin(2026, 3, 1, 0));
}

TEST(Rounds, ProvidingWaitsForEveryDevice) {
  // On 2 March the month to provide is February, and an upload on 1 March counts as delivered
  // because it comes after the month's end.
  const Instant march2 = Berlin(2026, 3, 2, 10);
  EXPECT_EQ(provideDue(march2, Configured(true, "2026-01", {Berlin(2026, 3, 1, 6)})), "2026-02");
  EXPECT_FALSE(provideDue(march2, Configured(true, "2026-02", {Berlin(2026, 3, 1, 6)})));
  EXPECT_FALSE(provideDue(march2, Configured(false, "2026-01", {Berlin(2026, 3, 1, 6)})));
  // The second device last uploaded on 27 February, before the month was over, and that alone
  // holds back the whole house.
  const auto two = Configured(true, "2026-01", {Berlin(2026, 3, 1, 6), Berlin(2026, 2, 27, 6)});
  EXPECT_FALSE(provideDue(march2, two));
  EXPECT_TRUE(missingDevices(Berlin(2026, 3, 4, 23), two).empty());  // not before the 5th
  EXPECT_EQ(missingDevices(Berlin(2026, 3, 5, 0, 1), two), std::vector<std::string>{"Gerät 2"});
  // Apart from the demo flag this house would be due: it is switched on, has no month provided and
  // its one device has delivered.
  auto demo = Configured(true, "", {Berlin(2026, 3, 1, 6)});
  demo.Demo = true;
  EXPECT_FALSE(provideDue(march2, demo));
  EXPECT_TRUE(missingDevices(Berlin(2026, 3, 6, 0), demo).empty());
}

// The rounds over a real house: fetch from the local mailbox, provide,
// notify once.
class RoundsTest : public ServerTest {
 protected:
  // The mailbox has to run before the server, whose Start is handed its address. Its store lies
  // beside the server's root rather than inside it, and leftovers of an earlier run are removed
  // first.
  void SetUp() override {
    ServerTest::SetUp();
    store_ = root_.parent_path() / (root_.filename().string() + "-mailbox");
    std::filesystem::remove_all(store_);
    service_ = std::make_unique<tools::MailboxService>(store_, 0);
    service_->Register(mailbox_.Http(), "/v1");
    mailbox_.Start();
    server_.Now = [this] { return clock_; };
    server_.Notify = [this](const std::string& title, const std::string& text) {
      shown_.push_back(title + ": " + text);
    };
    Start(mailbox_.Base("/v1"));
  }
  // The server goes down before the mailbox it fetches from, and the store is deleted once the
  // mailbox has stopped serving it.
  void TearDown() override {
    ServerTest::TearDown();
    mailbox_.Stop();
    std::filesystem::remove_all(store_);
  }
  // Uploads the same readings, 20 to 28 February, whatever the date; what varies is the creation
  // time, which decides whether the device has delivered. A failed ASSERT here leaves this helper,
  // not the calling test.
  void Upload(const HousePtr& h, std::size_t device, Instant created) {
    auto collector = tools::Collector::New(h->Config().Devices[device].Secret, mailbox_.Base("/v1"));
    ASSERT_TRUE(collector);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
    ASSERT_TRUE(collector->Upload(demo::BuildDemoHouse().Meters, *telegram::ParseDay("2026-02-20"),
                                  *telegram::ParseDay("2026-02-28"), static_cast<std::uint32_t>(seconds)));
  }

  // Read by the server through its Now hook. It starts before 05:00, so that the first fetch can
  // come from nothing but the start round.
  Instant clock_ = Berlin(2026, 3, 2, 3);
  std::vector<std::string> shown_;
  std::filesystem::path store_;
  LocalServer mailbox_;
  std::unique_ptr<tools::MailboxService> service_;
};

TEST_F(RoundsTest, ProvidesTheLastMonthOnceEveryDeviceDeliveredAndNotifiesOnce) {
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  ASSERT_EQ(Post("/demo")->status, 303);
  const auto h = server_.house("Haus");
  auto md = demo::BuildDemoHouse().MasterData;
  // Notices are titled with the building's name, not with the house name "Haus", so the two are
  // made to differ.
  md.Building.Name = "Lindenweg 3";
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  ASSERT_TRUE(h->Update([](house::Config& c) {
    c.AutoProvide = true;
    // With January marked as provided, February is the next month due.
    c.Pages.Month = "2026-01";
  }));
  Upload(h, 0, Berlin(2026, 3, 1, 6));

  server_.autoRound(true);  // 03:00: the start round fetches at once
  EXPECT_EQ(h->Config().Pages.Month, "2026-02");
  EXPECT_FALSE(h->Config().Pages.IDs.empty());
  ASSERT_EQ(shown_, std::vector<std::string>{"Lindenweg 3: Februar 2026 ist automatisch bereitgestellt."});
  EXPECT_EQ(server_.house("Testhaus")->Config().Summary().At, kZeroInstant);  // never touched
  clock_ = Berlin(2026, 3, 2, 4);
  server_.autoRound(false);
  EXPECT_EQ(shown_.size(), 1U);

  // A second device that has not delivered since February.
  ASSERT_TRUE(h->AddDevice(""));
  // The 5th is the first day on which a missing device is reported. The first device's upload
  // alone does not complete March, and the second round shows that the notice is not repeated.
  clock_ = Berlin(2026, 4, 5, 10);
  Upload(h, 0, Berlin(2026, 4, 1, 6));
  server_.autoRound(false);
  server_.autoRound(false);
  EXPECT_EQ(h->Config().Pages.Month, "2026-02");
  ASSERT_EQ(shown_.size(), 2U);
  EXPECT_EQ(shown_[1], "Lindenweg 3: März 2026 nicht automatisch bereitgestellt: Von Gerät 2 fehlen die Daten seit dem 1.");
  // A month on, the same device is missing again.
  clock_ = Berlin(2026, 5, 5, 10);
  Upload(h, 0, Berlin(2026, 5, 1, 6));
  server_.autoRound(false);
  ASSERT_EQ(shown_.size(), 3U);
  EXPECT_EQ(shown_[2], "Lindenweg 3: April 2026 nicht automatisch bereitgestellt: Von Gerät 2 fehlen die Daten seit dem 1.");
  // The server's own list has the newest note first and keeps the text without the building's
  // name.
  EXPECT_EQ(server_.Notes().front().Text, "April 2026 nicht automatisch bereitgestellt: Von Gerät 2 fehlen die Daten seit dem 1.");
  EXPECT_THAT(Get("/")->body, testing::HasSubstr("<h2>Meldungen</h2>"));

  // Switched off: neither providing nor notices.
  ASSERT_TRUE(h->Update([](house::Config& c) { c.AutoProvide = false; }));
  // By now neither device has uploaded since the start of June, so a notice would be due if the
  // switch were still on.
  clock_ = Berlin(2026, 6, 5, 10);
  server_.autoRound(false);
  EXPECT_EQ(shown_.size(), 3U);
}

TEST_F(RoundsTest, TheTaskRunsAStartRoundAndEndsWhenCancelled) {
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  ASSERT_TRUE(h->Save(h->MasterDataPath(), demo::BuildDemoHouse().MasterData));
  // Its count of one fits a single notification. The text is written before count_down, so it can
  // be read here once wait has returned.
  std::latch started(1);
  std::string shown;
  server_.Notify = [&](const std::string&, const std::string& text) {
    shown = text;
    started.count_down();
  };
  ASSERT_TRUE(h->Update([](house::Config& c) { c.AutoProvide = true; }));
  Upload(h, 0, Berlin(2026, 3, 1, 6));
  std::stop_source stop;
  std::thread task([&] { server_.Auto(stop.get_token()); });
  started.wait();  // the start round provided February
  stop.request_stop();
  task.join();  // at once, not after the hour
  EXPECT_EQ(shown, "Februar 2026 ist automatisch bereitgestellt.");
  EXPECT_EQ(h->Config().Pages.Month, "2026-02");
}

}  // namespace
}  // namespace orvanta::web
