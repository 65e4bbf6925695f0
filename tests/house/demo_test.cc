/*
 * Checks the generated demo house twice: first in memory, where every meter's simulated telegrams
 * must parse and open with that meter's own key, then on disk, where the house is created, closed
 * and found again unchanged.
 */
#include "demo_house.h"
#include "fixture.h"
#include "orvanta/crypto/telegram.h"

namespace orvanta::house {
namespace {

TEST(DemoData, MasterDataAreValidAndEveryTelegramOpens) {
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  masterdata::Diagnostics d = masterdata::Validate(demo.MasterData);
  EXPECT_THAT(d.Errors, ::testing::IsEmpty());
  EXPECT_EQ(demo.MasterData.Units.size(), 7u);
  int encrypted = 0;
  for (const demo::DemoMeter& m : demo.Meters) {
    // Meters without an installation date start on the demo's first day.
    demo::MeterWalk walk(m, m.Meter.InstalledAt.Empty() ? demo.First : m.Meter.InstalledAt);
    for (int i = 0; i < 400; ++i) {
      const demo::Registers r = walk.Next();
      const Bytes raw = demo::TelegramFor(m, walk.Day(), r);
      auto frame = telegram::ParseWMBus(raw);
      ASSERT_TRUE(frame) << m.Meter.Number;
      EXPECT_EQ(frame->MeterNumber().value(), m.Meter.Number);
      auto opened = crypto::Decrypt(*frame, m.Meter.AESKey);
      ASSERT_TRUE(crypto::Evaluable(opened.Outcome)) << m.Meter.Number << " " << walk.Day().String();
      // The check above goes by Evaluable, not by Decrypted alone, so telegrams that were really
      // decrypted are counted apart.
      encrypted += opened.Outcome == crypto::Outcome::Decrypted ? 1 : 0;
    }
  }
  // At 400 telegrams a meter, more than 8,000 takes at least 21 meters whose telegrams were
  // decrypted.
  EXPECT_GT(encrypted, 400 * 20);
}

TEST_F(DataFolderTest, CreateDemoAndOpenAgain) {
  auto demo = House::CreateDemo(Root());
  ASSERT_TRUE(demo) << demo.error().Text();
  const std::string dir = (*demo)->Dir();
  EXPECT_EQ((*demo)->ID(), "Testhaus");
  EXPECT_TRUE((*demo)->Demo());
  EXPECT_EQ((*demo)->Get().Units.size(), 7u);
  const auto stats = (*demo)->Store().Stats(telegram::ParseDay("2026-12-01").value()).value();
  EXPECT_GT(stats.TotalEntries, 20000);
  EXPECT_EQ(stats.LatestDay.String(), "2026-11-30");
  // Kept from before Close, to compare with what OpenAll reads from the disk.
  const std::string masterJSON = masterdata::ToJSON((*demo)->Get());
  (void)(*demo)->Close();

  auto [houses, errors] = House::OpenAll(Root());
  ASSERT_EQ(houses.size(), 1u);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(houses[0]->Demo());
  EXPECT_EQ(masterdata::ToJSON(houses[0]->Get()), masterJSON);
  EXPECT_EQ(houses[0]->Store().Stats(telegram::ParseDay("2026-12-01").value())->TotalEntries, stats.TotalEntries);

  // A second demo gets its own folder and its own secret.
  auto second = House::CreateDemo(Root()).value();
  // The first demo still occupies the folder Testhaus, so the second one gets the number 2.
  EXPECT_EQ(second->ID(), "Testhaus 2");
  EXPECT_NE(second->Config().Secret(), houses[0]->Config().Secret());
  ASSERT_TRUE(second->Remove());
}

}  // namespace
}  // namespace orvanta::house
