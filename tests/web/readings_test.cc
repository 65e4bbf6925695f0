/*
 * Drives the readings pages of a house over HTTP: the table with its filter, the CSV export, the
 * key day file and the deletion of single days. The fixture fixes the server's clock and then
 * builds a small house whose values enter the store as encoded telegrams, so the numbers checked
 * for it have been through the decoder. Table contents are read from the JSON blocks embedded in
 * the page, while files and messages are compared as text. One test stands outside the fixture and
 * checks the filter parser against the address it writes. StartOn has to run before SmallHouse,
 * which already posts to the server.
 */
#include <nlohmann/json.hpp>

#include <random>

#include "fixture.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/web/readings.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The JSON a page hands its script in the data block with this id.
json DataBlock(const std::string& page, const std::string& id) {
  // The tag is matched character for character, so a changed attribute order counts as a missing
  // block.
  const std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
  const auto at = page.find(open);
  // A missing block comes back as JSON null, whose size() is 0 just like that of an empty array;
  // is_array() tells the two apart.
  if (at == std::string::npos) return nullptr;
  const auto start = at + open.size();
  return json::parse(page.substr(start, page.find("</script>", start) - start));
}

class ReadingsTest : public ServerTest {
 protected:
  // The clock is set before Start, so no request sees the real date. The lambda copies the three
  // numbers because it outlives this call.
  void StartOn(int y, int m, int d) {
    server_.Now = [=] { return BerlinNoon(y, m, d); };
    Start();
  }
  // A house "Haus" whose cold water meter 10000001 (unit 1, room Bad) sent
  // the value on each day.
  void SmallHouse(std::initializer_list<std::pair<const char*, std::int64_t>> days) {
    // A fatal assertion in a helper leaves only the helper; the calling test still goes on
    // afterwards.
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    house_ = server_.house("Haus");
    masterdata::MasterData md;
    // The lists are linked by ID: meter 10000001 sits at point 101, and point 101 belongs to unit
    // 1. This chain gives the meter's values their "EG links" and "Bad" in the export.
    md.Units = {{"1", "EG links", 50}};
    md.MeterPoints = {{"101", "1", "Bad", masterdata::kColdWater}};
    masterdata::Meter m;
    m.Number = "10000001";
    m.MeterPointID = "101";
    md.Meters = {m};
    ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
    for (const auto& [day, value] : days) {
      Bytes data{0x04, 0x13};
      // The value goes in as four bytes, lowest first: 1000 is 0x3E8 and becomes E8 03 00 00.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      const Bytes t = testsupport::TelegramBuilder().Meter("10000001").Medium(0x07).ShortHeader(1, 0, 0).Append(data).Build();
      const std::string d(day);
      // The day is cut by position, so it must be written YYYY-MM-DD with leading zeros.
      const auto at = BerlinNoon(std::stoi(d.substr(0, 4)), std::stoi(d.substr(5, 2)), std::stoi(d.substr(8, 2)));
      // The entry carries no plain value, only the telegram as hex beside the time and the -71
      // that the export prints as RSSI.
      ASSERT_TRUE(house_->Store().Correct({"10000001", *telegram::ParseDay(d), at, -71, HexEncode(t)}));
    }
  }
  HousePtr house_;
};

// Walks the demo house's meters a second time, independently of the server, and expects the page
// to list the same values for November.
TEST_F(ReadingsTest, DemoRowsEqualTheMetersOwnRegisters) {
  StartOn(2026, 12, 15);
  ASSERT_EQ(Post("/demo")->status, 303);
  const auto res = Get("/house/Testhaus/readings?from=2026-11-01&to=2026-11-30");
  ASSERT_EQ(res->status, 200);
  const json rows = DataBlock(res->body, "readings-rows");
  ASSERT_TRUE(rows.is_array());

  const demo::DemoHouse demo = demo::BuildDemoHouse();
  const auto from = *telegram::ParseDay("2026-11-01"), to = *telegram::ParseDay("2026-11-30");
  std::map<std::pair<std::string, std::string>, std::int64_t> expected;
  for (const auto& m : demo.Meters) {
    // Each meter sends from its installation to its removal.
    demo::MeterWalk walk(m, m.Meter.InstalledAt.Empty() ? demo.First : m.Meter.InstalledAt);
    // A meter removed before November ends its walk on the removal day and adds nothing to the
    // expected values.
    const auto last = m.Meter.RemovedAt ? *m.Meter.RemovedAt : to;
    for (;;) {
      const auto r = walk.Next();
      // Checked before recording, so a meter that starts after the range adds nothing either. Days
      // before the range are walked but not recorded, because the registers build up from the
      // first day.
      if (to.Before(walk.Day())) break;
      if (!walk.Day().Before(from) && demo::Received(m, walk.Day())) {
        expected[{m.Meter.Number, walk.Day().String()}] = r.Current;
      }
      // Comes after recording, so the last day itself still counts.
      if (walk.Day() == last) break;
    }
  }
  // Equal counts, strictly rising keys and a match for each row together prove that both sets are
  // the same: no row is missing, extra or doubled.
  ASSERT_EQ(rows.size(), expected.size());
  std::string previous;
  for (const auto& row : rows) {
    // The day has a fixed length, so comparing the joined strings orders by day first and by meter
    // second.
    const std::string key = row["day"].get<std::string>() + row["meter_id"].get<std::string>();
    EXPECT_LT(previous, key);  // by day, then meter
    previous = key;
    const auto want = expected.find({row["meter_id"], row["day"]});
    ASSERT_NE(want, expected.end()) << row.dump();
    EXPECT_TRUE(row["evaluable"].get<bool>()) << row.dump();
    EXPECT_EQ(row["value"].get<std::int64_t>(), want->second) << row.dump();
    EXPECT_FALSE(row["unit_name"].get<std::string>().empty());
    EXPECT_THAT(row["decode_url"].get<std::string>(), HasSubstr("/analyze/"));
    // Ten characters of date, a blank and eight of time, as in "2026-11-01 12:00:00".
    EXPECT_EQ(row["received_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(row["received_at"].get<std::string>()[10], ' ');
  }
  const json meters = DataBlock(res->body, "readings-meters");
  EXPECT_EQ(meters.size(), demo.Meters.size() - 1);  // the meter swapped out in 2025 is silent
  EXPECT_TRUE(meters[0].contains("factor"));
  json units = json::array();
  for (const auto& u : demo.MasterData.Units) units.push_back(u.ID);
  EXPECT_EQ(DataBlock(res->body, "readings-units"), units);
  // The key day offered is the last day of the chosen range, not today.
  EXPECT_THAT(res->body, HasSubstr("href=\"/house/Testhaus/readings/keyday?day=2026-11-30\" download>Stichtag 30.11.2026</a>"));
  EXPECT_THAT(res->body, HasSubstr("data-delete-url=\"/house/Testhaus/readings/delete\""));
}

// Queries put together at random from the pieces a browser or a hand-typed
// address may hold: a filter that reads without a message writes an address
// that reads back as the same filter.
TEST(ReadingsFilter, EveryAcceptedFilterReadsBackFromItsAddress) {
  // No fixture runs here, so the test initialises the telegram library itself.
  ASSERT_TRUE(telegram::Init());
  const Day today = telegram::ParseDay("2026-12-15").value();
  // "from" stands twice and is therefore drawn twice as often, which makes repeated parameters
  // more common.
  const char* const keys[] = {"from", "to", "meter", "sel", "from"};
  // Real days stand beside the missing leap day of 2023, broken escapes and bare separators. The
  // values are joined in unescaped, so "&" and "=" change the structure of the query itself.
  const char* const values[] = {"2026-01-01", "2024-02-29", "2023-02-29", "", "%", "%C3%A4+b", "0001-01-01",
                                "9999-12-31", "12345678", "2026-1-1", "%00", "&", "=", "2026-12-15T00:00"};
  // The fixed seed keeps a failing query reproducible.
  std::mt19937 random(20261215);
  for (int i = 0; i < 5000; ++i) {
    std::string query;
    for (int n = static_cast<int>(random() % 5); n > 0; --n) {
      query += std::string(query.empty() ? "" : "&") + keys[random() % std::size(keys)] + "=" +
               values[random() % std::size(values)];
    }
    httplib::Request raw;
    httplib::detail::parse_query_text(query, raw.params);
    const ParsedFilter parsed = parseReadingsFilter(Request(raw), today);
    // Only a filter accepted without a message has to survive the round trip.
    if (!parsed.Message.empty()) continue;
    httplib::Request again;
    httplib::detail::parse_query_text(parsed.Filter.QueryString(), again.params);
    const ParsedFilter back = parseReadingsFilter(Request(again), today);
    EXPECT_EQ(back.Message, "") << query;
    EXPECT_EQ(back.Filter.From, parsed.Filter.From) << query;
    EXPECT_EQ(back.Filter.To, parsed.Filter.To) << query;
    EXPECT_EQ(back.Filter.MeterIDs, parsed.Filter.MeterIDs) << query;
    // One broken query is enough; without the stop, thousands more could flood the output.
    if (HasFailure()) break;
  }
}

// The default range is 90 days with today counted: 14 days of March, 30 of April, 31 of May and 15
// of June. "Alles" runs from the first to the last stored value, which is a single day here.
TEST_F(ReadingsTest, DefaultRangePresetsAndBadDays) {
  StartOn(2025, 6, 15);
  SmallHouse({{"2025-06-01", 1000}});
  auto res = Get("/house/Haus/readings");
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("name=\"from\" value=\"2025-03-18\""));
  EXPECT_THAT(res->body, HasSubstr("name=\"to\" value=\"2025-06-15\""));
  for (const char* preset : {"from=2025-05-17&amp;to=2025-06-15\">30 Tage", "from=2025-03-18&amp;to=2025-06-15\" aria-current=\"true\">90 Tage",
                             "from=2024-06-16&amp;to=2025-06-15\">1 Jahr", "from=2024-01-01&amp;to=2024-12-31\">Jahr 2024",
                             "from=2025-06-01&amp;to=2025-06-01\">Alles"}) {
    EXPECT_THAT(res->body, HasSubstr(preset));
  }
  EXPECT_EQ(DataBlock(res->body, "readings-rows").size(), 1u);

  // A day that does not exist gives a message and no rows, while the field falls back to the
  // default start.
  res = Get("/house/Haus/readings?from=2024-02-30");
  EXPECT_THAT(res->body, HasSubstr("Ungültiges Von-Datum."));
  EXPECT_THAT(res->body, HasSubstr("name=\"from\" value=\"2025-03-18\""));
  EXPECT_EQ(DataBlock(res->body, "readings-rows").size(), 0u);
  res = Get("/house/Haus/readings?to=2025-13-01");
  EXPECT_THAT(res->body, HasSubstr("Ungültiges Bis-Datum."));
  EXPECT_EQ(DataBlock(res->body, "readings-rows").size(), 0u);
  // A range backwards simply holds nothing.
  res = Get("/house/Haus/readings?from=2025-06-10&to=2025-05-01");
  EXPECT_EQ(DataBlock(res->body, "readings-rows").size(), 0u);
  EXPECT_THAT(res->body, Not(HasSubstr("Ungültig")));
}

TEST_F(ReadingsTest, ExportAndKeyDayFiles) {
  StartOn(2025, 6, 15);
  SmallHouse({{"2025-06-01", 1000}, {"2025-06-02", 1250}, {"2025-06-10", 1500}});
  // The range ends on 5 June, so the value of 10 June must stay out.
  auto res = Get("/house/Haus/readings/export?from=2025-06-01&meter=10000001&to=2025-06-05");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=zaehlerstaende-2025-06-01-bis-2025-06-05.csv");
  EXPECT_EQ(res->body,
            "Wohnung;Zählerplatz;Raum;Typ;Hersteller;Zähler;Tag;Empfangen;RSSI;Wert;Einheit\n"
            "EG links;101;Bad;KWZ;QDS;10000001;2025-06-01;2025-06-01 12:00:00;-71;1000;l\n"
            "EG links;101;Bad;KWZ;QDS;10000001;2025-06-02;2025-06-02 12:00:00;-71;1250;l\n");
  res = Get("/house/Haus/readings/export?from=2025-06-01&meter=99999999&to=2025-06-05");
  EXPECT_EQ(res->body, "Wohnung;Zählerplatz;Raum;Typ;Hersteller;Zähler;Tag;Empfangen;RSSI;Wert;Einheit\n");
  // A file request has no page to show the message on, so a bad day is answered with status 400
  // and plain text.
  res = Get("/house/Haus/readings/export?from=2025-06-31");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Ungültiges Von-Datum.");

  // 13 June has no value of its own. The one of 10 June stands in, three days older, and its 1500
  // litres appear as 1,500 m³.
  res = Get("/house/Haus/readings/keyday?day=2025-06-13");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=zaehlerstaende-stichtag-2025-06-13.csv");
  // This file starts with a UTF-8 byte order mark, unlike the export above. The last hex escape
  // ends at the W only because W is no hex digit; a heading starting with A to F would be
  // swallowed by it.
  EXPECT_EQ(res->body,
            "\xEF\xBB\xBFWohnung;Zählerplatz;Raum;Art;Zähler;Stichtag;Zählerstand;Einheit;Faktor;Stand bewertet;"
            "Telegramm vom;Hinweis\n"
            "EG links;101;Bad;Kaltwasser;10000001;13.06.2025;1,500;m³;;;10.06.2025;Wert vom 10.06.2025, 3 Tag(e) vor "
            "dem Stichtag\n");
  // One day later than the clock and six days after the last value, so the five-day search finds
  // nothing and the row keeps only the note.
  res = Get("/house/Haus/readings/keyday?day=2025-06-16");
  EXPECT_THAT(res->body, HasSubstr(";16.06.2025;;m³;;;;kein auswertbarer Wert in den 5 Tagen bis zum Stichtag\n"));
  for (const char* bad : {"", "?day=", "?day=16.06.2025", "?day=2025-02-29"}) {
    res = Get(std::string("/house/Haus/readings/keyday") + bad);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "Ungültiger Stichtag.") << bad;
  }
}

TEST_F(ReadingsTest, DeleteRemovesExactlyTheNamedDays) {
  StartOn(2025, 6, 15);
  SmallHouse({{"2025-06-01", 1000}, {"2025-06-02", 1250}, {"2025-06-10", 1500}});
  const std::string token = "csrf_token=" + kCSRF;
  struct Case {
    std::string form;
    int status;
    const char* body;
  };
  // Each form lacks one thing. The last one mixes a stored day with an impossible one and must be
  // refused as a whole, before the good day is deleted.
  for (const Case& c : {Case{"meter=10000001&day=2025-06-01", 400, "bad request"},
                        Case{token + "&day=2025-06-01", 400, "Kein Zähler angegeben."},
                        Case{token + "&meter=10000001", 400, "Kein Tag angegeben."},
                        Case{token + "&meter=10000001&day=2025-06-01&day=2025-06-31", 400, "Ungültiger Tag."}}) {
    const auto res = Post("/house/Haus/readings/delete", c.form);
    EXPECT_EQ(res->status, c.status) << c.form;
    EXPECT_EQ(res->body, c.body) << c.form;
  }
  EXPECT_EQ(house_->Store().All("10000001")->size(), 3u);  // nothing refused changed anything

  // 5 June holds no value. That is no error, and it is left out of the count.
  const auto res = Post("/house/Haus/readings/delete", token + "&meter=10000001&day=2025-06-02&day=2025-06-05");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body), json({{"deleted", 1}}));
  std::vector<std::string> days;
  // Kept in a local, since a loop directly over the temporary result would outlive it.
  const auto left = house_->Store().All("10000001").value();
  for (const auto& e : left) days.push_back(e.Day.String());
  EXPECT_THAT(days, ::testing::ElementsAre("2025-06-01", "2025-06-10"));
}

}  // namespace
}  // namespace orvanta::web
