/*
 * Checks the start page's card for the log-on start and the POST that switches it. The server is
 * given a fake entry held in memory, and the test keeps a shared pointer to it, so it can see what
 * a request has set and plant states or errors between requests.
 */
#include "fixture.h"
#include "orvanta/web/autostart.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A log-on start held in memory, failing on request.
class FakeAutostart : public Autostart {
 public:
  AutostartState Stored;
  std::optional<Error> ReadFails, WriteFails;
  Result<AutostartState> State() const override {
    if (ReadFails) return Fail(*ReadFails);
    return Stored;
  }
  Status Set(bool on) override {
    if (WriteFails) return Fail(*WriteFails);
    // Setting writes a fresh entry, so the second flag, which makes the card warn of a program in
    // another place, is cleared too.
    Stored = {on, false};
    return {};
  }
  std::string Label() const override { return "Mit Windows starten"; }
  std::string Hint() const override { return "Startet im Hintergrund."; }
};

class AutostartCardTest : public ServerTest {};

// Cuts out the card alone, so that a match elsewhere on the page cannot satisfy or spoil a check.
// Without a card the result is empty.
std::string Card(const std::string& page) {
  const auto at = page.find("<section class=\"card\" id=\"autostart\">");
  return at == std::string::npos ? "" : page.substr(at, page.find("</section>", at) - at);
}

TEST_F(AutostartCardTest, CardShowsAndSwitchesTheEntry) {
  auto fake = std::make_shared<FakeAutostart>();
  server_.Autostart = fake;
  Start();
  EXPECT_THAT(Card(Get("/")->body), HasSubstr("name=\"on\" value=\"1\"> Mit Windows starten</label>"));

  auto res = Post("/autostart", "on=1");
  EXPECT_EQ(res->status, 303);
  EXPECT_TRUE(fake->Stored.On);
  EXPECT_THAT(Card(Get("/")->body), HasSubstr("value=\"1\" checked>"));

  fake->Stored = {true, true};
  EXPECT_THAT(Card(Get("/")->body), HasSubstr("Der Autostart startet ein Programm an einem anderen Ort"));
  // An unticked box sends no field, so an empty body means off.
  ASSERT_EQ(Post("/autostart", "")->status, 303);
  EXPECT_FALSE(fake->Stored.On);

  fake->ReadFails = Error("Zugriff verweigert");
  const std::string card = Card(Get("/")->body);
  EXPECT_THAT(card, HasSubstr("Zugriff verweigert"));
  EXPECT_THAT(card, Not(HasSubstr("checked")));

  fake->WriteFails = Error("Schlüssel gesperrt");
  const Response refused = Direct("POST", "/autostart", "on=1");
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.get_header_value("Location"), "/?error=" + QueryEscape("Autostart nicht geändert: Schlüssel gesperrt"));
}

TEST_F(AutostartCardTest, WithoutALogOnStartThereIsNoCard) {
  Start();
  EXPECT_EQ(Card(Get("/")->body), "");
  const auto res = Post("/autostart", "on=1");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
}

}  // namespace
}  // namespace orvanta::web
