// The statements given to the tenants and the record of their delivery,
// in the house folder.

#include "orvanta/heatcost/sent.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvanta/common/file.h"
#include "parts.h"

namespace orvanta::heatcost {
namespace {

using json = nlohmann::ordered_json;
// This file lies in the folder of the statements and also ends in .json, so LoadSent leaves it out
// by this name. A new name here without that check would have the record read as a statement, and
// loading would fail.
constexpr const char* kDeliveriesFile = "zustellungen.json";

std::string FolderOf(const std::string& houseDir) { return houseDir + "/" + kSentFolder; }

// Period and version together make the name, so a further version gets a file of its own beside
// the earlier ones: version 2 for 2023 is 2023-01-01_2023-12-31_v2.json. Reading takes period and
// version from the content, not from this name.
std::string FileOf(const std::string& houseDir, const billing::BillingPeriod& p, int version) {
  return fmt::format("{}/{}_{}_v{}.json", FolderOf(houseDir), p.From.String(), p.To.String(), version);
}

json SheetJSON(const SentSheet& s) {
  json j = {{"tokens", s.Tokens},          {"unit_id", s.UnitID},    {"unit", s.Unit},
            {"tenants", s.Tenants},        {"from", s.From.String()}, {"to", s.To.String()},
            {"share_cents", s.ShareCents}, {"due_cents", s.DueCents}, {"html", s.Html}};
  // A left-out key stands for advances that were not entered, which StatementOf keeps apart from
  // advances of 0 cents.
  if (s.AdvancesCents) j["advances_cents"] = *s.AdvancesCents;
  return j;
}

// Used for statements and deliveries alike. A period of a single day is valid; one that ends
// before it begins is refused.
Result<billing::BillingPeriod> PeriodOf(const json& j) {
  auto from = telegram::ParseDay(j.value("from", ""));
  auto to = telegram::ParseDay(j.value("to", ""));
  if (!from || !to || to->Before(*from)) return Fail("heatcost: a sent statement without a valid period");
  return billing::BillingPeriod{*from, *to};
}

// Most missing fields get a default, but the days and the version are required. A field of the
// wrong type throws a JSON exception, which LoadSent turns into a failure with the file's name.
Result<SentStatement> StatementOf(const json& j) {
  auto period = PeriodOf(j);
  if (!period) return std::unexpected(period.error());
  SentStatement s;
  s.Period = *period;
  s.Version = j.value("version", 0);
  s.PublishedAt = j.value("published_at", "");
  s.TotalCents = j.value("total_cents", std::int64_t{0});
  // The costs stay JSON text here and are not interpreted; Publish parses the same text when it
  // writes.
  s.Costs = j.contains("costs") ? j["costs"].dump() : "";
  for (const json& sheet : j.value("sheets", json::array())) {
    auto from = telegram::ParseDay(sheet.value("from", ""));
    auto to = telegram::ParseDay(sheet.value("to", ""));
    if (!from || !to) return Fail("heatcost: a sent sheet without valid days");
    SentSheet out;
    out.Tokens = sheet.value("tokens", std::vector<std::string>{});
    out.UnitID = sheet.value("unit_id", "");
    out.Unit = sheet.value("unit", "");
    out.Tenants = sheet.value("tenants", "");
    out.From = *from;
    out.To = *to;
    out.ShareCents = sheet.value("share_cents", std::int64_t{0});
    out.DueCents = sheet.value("due_cents", std::int64_t{0});
    if (sheet.contains("advances_cents")) out.AdvancesCents = sheet["advances_cents"].get<std::int64_t>();
    out.Html = sheet.value("html", "");
    s.Sheets.push_back(std::move(out));
  }
  // Publish numbers from 1 and a missing version reads as 0, so anything below 1 did not come from
  // there.
  if (s.Version < 1) return Fail("heatcost: a sent statement without a version");
  return s;
}

// `path` in UTF-8, as every path of the program.
Result<json> ReadJSON(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw. The
  // callers rely on this, since they call ReadJSON outside their try blocks.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("heatcost: " + path + " is not a JSON object");
  return doc;
}

bool SamePeriod(const billing::BillingPeriod& a, const billing::BillingPeriod& b) {
  return a.From == b.From && a.To == b.To;
}

}  // namespace

// One unreadable statement fails the whole load instead of being skipped: Publish derives the next
// version from this list, and a gap in it could hide the newest one.
Result<std::vector<SentStatement>> LoadSent(const std::string& houseDir) {
  std::vector<SentStatement> all;
  std::error_code ec;
  const auto folder = PathOf(FolderOf(houseDir));
  if (!std::filesystem::exists(folder, ec)) return all;
  // The error_code forms keep the iterator from throwing. An error ends the loop and is reported
  // after it, so a list cut short is not taken for the full one.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string file = it->path().filename().u8string();
    const std::string name(file.begin(), file.end());
    if (!name.ends_with(".json") || name == kDeliveriesFile) continue;
    auto doc = ReadJSON(FolderOf(houseDir) + "/" + name);
    if (!doc) return std::unexpected(doc.error());
    try {
      auto s = StatementOf(*doc);
      if (!s) return Fail(name + ": " + s.error().Text());
      all.push_back(std::move(*s));
    } catch (const nlohmann::json::exception& e) {
      return Fail("heatcost: " + name + ": " + e.what());
    }
  }
  if (ec) return Fail("heatcost: reading " + FolderOf(houseDir) + ": " + ec.message());
  // A directory comes in no fixed order. Sorting puts the versions of a period side by side and
  // ascending, which LatestSent depends on.
  std::sort(all.begin(), all.end(), [](const SentStatement& a, const SentStatement& b) {
    return std::tie(a.Period.From, a.Period.To, a.Version) < std::tie(b.Period.From, b.Period.To, b.Version);
  });
  return all;
}

// Compares with the last kept statement alone, so the versions of one period must be neighbours,
// as LoadSent leaves them. Versions 1, 2 and 3 of a period shrink to version 3; split up by
// another period, they would show up twice.
std::vector<SentStatement> LatestSent(const std::vector<SentStatement>& all) {
  std::vector<SentStatement> latest;
  for (const SentStatement& s : all) {
    if (!latest.empty() && SamePeriod(latest.back().Period, s.Period)) {
      if (s.Version > latest.back().Version) latest.back() = s;
      continue;
    }
    latest.push_back(s);
  }
  return latest;
}

std::optional<SentStatement> LatestSentFor(const std::vector<SentStatement>& all,
                                           const billing::BillingPeriod& period) {
  for (const SentStatement& s : LatestSent(all)) {
    if (SamePeriod(s.Period, period)) return s;
  }
  return std::nullopt;
}

// The version passed in is ignored: with versions 1 and 2 stored for the period, this one becomes
// 3, and the first is 1. The caller gets the numbered statement back.
Result<SentStatement> Publish(const std::string& houseDir, SentStatement s) {
  auto all = LoadSent(houseDir);
  if (!all) return std::unexpected(all.error());
  const auto before = LatestSentFor(*all, s.Period);
  s.Version = before ? before->Version + 1 : 1;
  if (auto made = MakeDirs(FolderOf(houseDir)); !made) return std::unexpected(made.error());
  const std::string path = FileOf(houseDir, s.Period, s.Version);
  std::error_code ec;
  // The version comes from the contents but the path from the name, so a file whose content
  // disagrees with its name could be in the way. What a tenant was given must not be overwritten.
  if (std::filesystem::exists(PathOf(path), ec)) return Fail("heatcost: " + path + " exists already");
  json doc = {{"from", s.Period.From.String()}, {"to", s.Period.To.String()}, {"version", s.Version},
              {"published_at", s.PublishedAt},  {"total_cents", s.TotalCents}};
  // Empty costs are stored as an empty object and so come back as "{}", not as an empty text.
  // Broken text is caught before the file is written.
  doc["costs"] = s.Costs.empty() ? json::object() : json::parse(s.Costs, nullptr, false);
  if (doc["costs"].is_discarded()) return Fail("heatcost: the costs of a sent statement are no JSON");
  doc["sheets"] = json::array();
  for (const SentSheet& sheet : s.Sheets) doc["sheets"].push_back(SheetJSON(sheet));
  if (auto written = WriteFileAtomic(path, doc.dump(1) + "\n"); !written) return std::unexpected(written.error());
  return s;
}

// No file yet means that nothing has been delivered, which is not an error.
Result<std::vector<Delivery>> LoadDeliveries(const std::string& houseDir) {
  std::vector<Delivery> all;
  std::error_code ec;
  const std::string path = FolderOf(houseDir) + "/" + kDeliveriesFile;
  if (!std::filesystem::exists(PathOf(path), ec)) return all;
  auto doc = ReadJSON(path);
  if (!doc) return std::unexpected(doc.error());
  try {
    for (const json& d : doc->value("deliveries", json::array())) {
      auto period = PeriodOf(d);
      if (!period) return std::unexpected(period.error());
      all.push_back({*period, d.value("version", 0), d.value("token", ""), d.value("provided_at", "")});
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("heatcost: ") + kDeliveriesFile + ": " + e.what());
  }
  return all;
}

// The first record of a token for a version of a period stays. ProvidedAt is not compared, so a
// later delivery does not move the day from which StatementStillShown counts.
Status RecordDeliveries(const std::string& houseDir, const std::vector<Delivery>& delivered) {
  auto all = LoadDeliveries(houseDir);
  if (!all) return std::unexpected(all.error());
  bool added = false;
  for (const Delivery& d : delivered) {
    const bool known = std::any_of(all->begin(), all->end(), [&](const Delivery& k) {
      return SamePeriod(k.Period, d.Period) && k.Version == d.Version && k.Token == d.Token;
    });
    if (known) continue;
    // Added at once, so a duplicate within `delivered` is also found by the check above.
    all->push_back(d);
    added = true;
  }
  if (!added) return {};
  json doc = {{"deliveries", json::array()}};
  for (const Delivery& d : *all) {
    doc["deliveries"].push_back({{"from", d.Period.From.String()},
                                 {"to", d.Period.To.String()},
                                 {"version", d.Version},
                                 {"token", d.Token},
                                 {"provided_at", d.ProvidedAt}});
  }
  if (auto made = MakeDirs(FolderOf(houseDir)); !made) return std::unexpected(made.error());
  return WriteFileAtomic(FolderOf(houseDir) + "/" + kDeliveriesFile, doc.dump(1) + "\n");
}

std::optional<Delivery> DeliveryOf(const std::vector<Delivery>& all, const SentStatement& s, const std::string& token) {
  for (const Delivery& d : all) {
    if (SamePeriod(d.Period, s.Period) && d.Version == s.Version && d.Token == token) return d;
  }
  return std::nullopt;
}

// A token named on no sheet sees nothing. Without a recorded delivery the statement stays visible;
// with one, it ends a year and 31 days after that day. Provided on 2024-03-10, it is shown up to
// and including 2025-04-10.
bool StatementStillShown(const SentStatement& s, const std::vector<Delivery>& deliveries, const std::string& token,
                         const telegram::Day& today) {
  const bool forTenant = std::any_of(s.Sheets.begin(), s.Sheets.end(), [&](const SentSheet& sheet) {
    return std::find(sheet.Tokens.begin(), sheet.Tokens.end(), token) != sheet.Tokens.end();
  });
  if (!forTenant) return false;
  const auto d = DeliveryOf(deliveries, s, token);
  // The first ten characters hold the date. A time too short or unreadable counts like a missing
  // delivery, so the statement stays visible.
  if (!d || d->ProvidedAt.size() < 10) return true;
  auto provided = telegram::ParseDay(d->ProvidedAt.substr(0, 10));
  if (!provided) return true;
  const telegram::Day until = detail::ShiftYear(*provided, 1).AddDays(31);
  return !until.Before(today);
}

}  // namespace orvanta::heatcost
