// The page renderer against the template library's rendering of the same
// page (reference_page.h), byte for byte: every tenant of the demo house and
// of the large invented house of the benchmarks, each month's page, in both
// variants of the cards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "orvanta/billing/series.h"
#include "orvanta/house/house.h"
#include "reference_page.h"

#ifdef ORVANTA_WITH_LARGE_HOUSE
#include "large_house.h"
#endif

namespace orvanta::tenantpage {
namespace {

const Instant kNow = ParseRFC3339("2026-12-03T09:00:00Z").value();

// Renders each access's page for each month both ways, each way through its
// own cache as a providing run does; the number of pages compared.
int ExpectSamePages(archive::Store& store, const masterdata::MasterData& md, const std::vector<std::string>& months) {
  billing::Cache ours(store), theirs(store);
  int pages = 0;
  for (const std::string& month : months) {
    for (const masterdata::Access& a : md.Accesses) {
      const auto got = Render({billing::Source(ours), &md, a, month, 5, kNow});
      const auto want = ReferenceRender({billing::Source(theirs), &md, a, month, 5, kNow});
      EXPECT_TRUE(got.has_value() && want.has_value()) << a.UnitID << " " << month;
      if (!got || !want) continue;
      ++pages;
      if (*got == *want) continue;
      std::size_t at = 0;
      while (at < got->size() && at < want->size() && (*got)[at] == (*want)[at]) ++at;
      const std::size_t from = at > 80 ? at - 80 : 0;
      ADD_FAILURE() << a.UnitID << " " << month << ": differs at byte " << at << " of " << want->size()
                    << "\nwant: " << want->substr(from, 200) << "\n got: " << got->substr(from, 200);
    }
  }
  return pages;
}

TEST(RenderTest, DemoHouseAsTheTemplateLibraryRendersIt) {
  const auto root = std::filesystem::temp_directory_path() / ("orvanta-render-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto house = house::House::CreateDemo(root.string()).value();
  masterdata::MasterData md = house->Get();
  ASSERT_FALSE(md.Accesses.empty());
  const std::vector<std::string> months = {"2024-02", "2025-06", "2026-01", "2026-11"};
  for (const bool compact : {false, true}) {
    md.Building.UVICompact = compact;
    EXPECT_EQ(ExpectSamePages(house->Store(), md, months), static_cast<int>(md.Accesses.size() * months.size()));
  }
  // A house name with the characters HTML escapes, and none at all.
  for (const std::string name : {"Haus \"<Eck>\" & Söhne's", ""}) {
    md.Building.Name = name;
    ExpectSamePages(house->Store(), md, {"2026-11"});
  }
  (void)house->Close();
  std::filesystem::remove_all(root);
}

// As a providing run makes them: each page through a cache of its own that
// takes over the building averages another cache worked out, and the month
// ends it read of the unit's meter points.
TEST(RenderTest, PagesOfAdoptedAveragesAsTheTemplateLibraryRendersThem) {
  const auto root = std::filesystem::temp_directory_path() / ("orvanta-render-adopt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto house = house::House::CreateDemo(root.string()).value();
  const masterdata::MasterData md = house->Get();
  {  // the caches hold connections to the archive until they end
    billing::Cache shared(house->Store());
    for (const masterdata::Access& a : md.Accesses) ASSERT_TRUE(Render({shared, &md, a, "2026-11", 5, kNow}));
    ASSERT_FALSE(shared.Comparisons.empty());
    for (const masterdata::Access& a : md.Accesses) {
      billing::Cache own(house->Store());
      own.Adopt(shared, &a.UnitID);
      EXPECT_EQ(own.Comparisons.size(), shared.Comparisons.size());
      billing::Cache theirs(house->Store());
      EXPECT_EQ(Render({own, &md, a, "2026-11", 5, kNow}).value(),
                ReferenceRender({theirs, &md, a, "2026-11", 5, kNow}).value())
          << a.UnitID;
    }
  }
  (void)house->Close();
  std::filesystem::remove_all(root);
}

#ifdef ORVANTA_WITH_LARGE_HOUSE
TEST(RenderTest, LargeHouseAsTheTemplateLibraryRendersIt) {
  bench::LargeHouse& h = bench::House();
  masterdata::MasterData md = h.md;
  for (const auto& u : md.Units) {
    md.Accesses.push_back({"T-" + u.ID, u.ID, telegram::ParseDay("2023-12-01").value(), std::nullopt, ""});
  }
  EXPECT_EQ(ExpectSamePages(*h.store, md, {"2026-11"}), bench::kUnits);
  md.Building.UVICompact = true;
  md.Accesses.resize(10);
  EXPECT_EQ(ExpectSamePages(*h.store, md, {"2026-11", "2025-03"}), 20);
}
#endif

}  // namespace
}  // namespace orvanta::tenantpage
