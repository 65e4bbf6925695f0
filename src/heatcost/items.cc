// The cost positions a statement lists, the advances a tenant paid and
// the landlord's own texts.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvanta/common/strings.h"
#include "orvanta/heatcost/heatcost.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::heatcost {
namespace {

// Holds the fixed key and German name of each kind of cost, adds up cost positions into the
// heating and hot water sums, and handles a tenant's advances. ParseAdvances turns a form's text
// into entries in ascending order of their days, and PaidAdvances relies on that order when it
// works out, month by month, what they came to over a stretch. The functions keep no state between
// calls; SumItems is the one that changes its argument.
struct KindText {
  ItemKind Kind;
  std::string_view Key, Name;
};
// Every ItemKind needs a row here, since TextOf dereferences what it finds without a check for the
// end. The keys are what ItemKindOfKey matches, so a changed key no longer finds entries written
// under the old one.
constexpr KindText kKindTexts[] = {
    {ItemKind::Fuel, "fuel", "Brennstoff"},
    {ItemKind::OperatingCurrent, "current", "Betriebsstrom"},
    {ItemKind::Maintenance, "maintenance", "Bedienung, Wartung und Reinigung der Anlage"},
    {ItemKind::Measurement, "measurement", "Messungen nach dem Bundes-Immissionsschutzgesetz"},
    {ItemKind::DeviceRent, "rent", "Miete der Ausstattung zur Verbrauchserfassung"},
    {ItemKind::Metering, "metering", "Verbrauchserfassung, Eichung, Ablesung und Abrechnung"},
    {ItemKind::Other, "other", "Sonstiges"},
    {ItemKind::Total, "total", "Heizkosten gesamt"},
};

// Yields one part more than there are separators, so an empty text gives one empty part and "a;;b"
// gives three; callers have to deal with empty parts.
std::vector<std::string> SplitAt(std::string_view text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

const KindText& TextOf(ItemKind kind) {
  return *std::find_if(std::begin(kKindTexts), std::end(kKindTexts), [&](const KindText& t) { return t.Kind == kind; });
}

}  // namespace

std::string_view ItemKindName(ItemKind kind) { return TextOf(kind).Name; }
std::string_view ItemKindKey(ItemKind kind) { return TextOf(kind).Key; }

std::optional<ItemKind> ItemKindOfKey(std::string_view key) {
  // The match is exact, including case. "total" is found as well, although kItemKinds leaves that
  // kind out.
  for (const KindText& t : kKindTexts) {
    if (t.Key == key) return t.Kind;
  }
  return std::nullopt;
}

Landlord DefaultLandlord() {
  // Name and Address stay empty, as there is no default for them.
  Landlord l;
  l.EnergyAdvice =
      "Energieberatung der Verbraucherzentralen: www.verbraucherzentrale-energieberatung.de\n"
      "Deutsche Energie-Agentur (dena): www.energiewechsel.de\n"
      "Energieeffizienz-Expertenliste des Bundes: www.energie-effizienz-experten.de";
  l.Complaints =
      "Fragen und Einwände zu dieser Abrechnung richten Sie bitte an den Vermieter (Anschrift oben). Einwendungen "
      "sind spätestens bis zum Ablauf des zwölften Monats nach Zugang dieser Abrechnung mitzuteilen (§ 556 Abs. 3 "
      "BGB). Rat geben auch Mietervereine. An einem Streitbeilegungsverfahren vor einer "
      "Verbraucherschlichtungsstelle nimmt der Vermieter nicht teil.";
  return l;
}

void SumItems(Costs& costs) {
  // Both sums start again from zero, so a repeated call does not count items twice; with no items
  // both end at zero, whatever they held before.
  costs.HeatingCents = costs.HotWaterCents = 0;
  for (const CostItem& i : costs.Items) (i.HotWater ? costs.HotWaterCents : costs.HeatingCents) += i.Cents;
}

Result<std::vector<Advance>> ParseAdvances(std::string_view text, const std::string& unitID,
                                           const telegram::Day& stretchFrom) {
  std::vector<Advance> out;
  for (const std::string& part : SplitAt(text, ';')) {
    std::string entry = Trim(part);
    // Skipping empty parts lets a trailing semicolon pass and makes an empty text mean no
    // advances, not an error.
    if (entry.empty()) continue;
    // An amount without a day applies from the first day of the stretch; only an "ab" entry
    // replaces that day below.
    Advance a{unitID, stretchFrom, stretchFrom, 0};
    if (entry.starts_with("ab ")) {
      const auto colon = entry.find(':');
      if (colon == std::string::npos) {
        return Fail(fmt::format("„{}“: bitte „ab TT.MM.JJJJ: Betrag“ schreiben.", entry));
      }
      // The day lies between the three characters of "ab " and the colon: in "ab 01.07.2025:
      // 95,00" the colon is at index 13, so ten characters are read from index 3.
      auto day = masterdata::parseGridDay(Trim(entry.substr(3, colon - 3)));
      if (!day) return Fail(fmt::format("„{}“ ist kein Datum.", Trim(entry.substr(3, colon - 3))));
      a.From = *day;
      entry = Trim(entry.substr(colon + 1));
    } else if (!out.empty()) {
      return Fail(fmt::format("„{}“: ein weiterer Betrag braucht den Tag, ab dem er gilt („ab TT.MM.JJJJ: Betrag“).",
                              entry));
    }
    auto cents = ParseEuro(entry);
    if (!cents) return Fail("Vorauszahlung: " + cents.error().Text());
    a.MonthlyCents = *cents;
    // Each day must be strictly later than the one before; an equal day is refused too.
    // PaidAdvances takes the last entry that applies, so entries out of order would give it the
    // wrong amount.
    if (!out.empty() && !out.back().From.Before(a.From)) {
      return Fail("Die Beträge der Vorauszahlung bitte in der Zeitfolge angeben, jeden ab einem späteren Tag.");
    }
    out.push_back(a);
  }
  return out;
}

std::string AdvancesText(const std::vector<Advance>& advances) {
  std::string text;
  for (std::size_t i = 0; i < advances.size(); ++i) {
    if (i > 0) text += fmt::format("; ab {}: ", masterdata::formatDay(advances[i].From.String()));
    text += EuroNumber(advances[i].MonthlyCents);
  }
  return text;
}

std::int64_t PaidAdvances(const std::vector<Advance>& advances, const billing::Stretch& stretch) {
  // The amount due on a day: the latest entry from that day or before; none
  // before the first entry's day.
  auto amountOn = [&](const telegram::Day& d) -> std::int64_t {
    std::int64_t amount = 0;
    for (const Advance& a : advances) {
      // No early exit: later entries overwrite earlier ones, which picks the newest only because
      // the list is in ascending order.
      if (!d.Before(a.From)) amount = a.MonthlyCents;
    }
    return amount;
  };
  std::int64_t paid = 0;
  // Steps through calendar months from the first of the month the stretch begins in, until a month
  // starts after the stretch's last day.
  for (telegram::Day month = stretch.From.FirstOfMonth(); !stretch.To.Before(month);
       month = month.LastOfMonth().AddDays(1)) {
    // Cuts the month to the days within the stretch; both ends are inclusive.
    const telegram::Day first = std::max(month, stretch.From), last = std::min(month.LastOfMonth(), stretch.To);
    const int daysInMonth = month.DaysUntil(month.LastOfMonth()) + 1;
    const bool whole = first == month && last == month.LastOfMonth();
    // Adds the full monthly amount once per day and divides by the days of the month only at the
    // end, so rounding happens once a month. For 80,00 a month and a stretch from 1 January to 15
    // February of a 28-day February, January gives 8000 cents and February 15 × 8000 / 28 =
    // 4285.7, rounded to 4286, together 12286.
    std::int64_t sumOfDays = 0;
    bool oneAmount = true;
    for (telegram::Day d = first; !last.Before(d); d = d.AddDays(1)) {
      const std::int64_t a = amountOn(d);
      oneAmount = oneAmount && a == amountOn(first);
      sumOfDays += a;
    }
    if (whole && oneAmount) {
      paid += amountOn(first);
    } else {
      // Rounded half up to the cent: sumOfDays / daysInMonth.
      paid += (2 * sumOfDays + daysInMonth) / (2 * daysInMonth);
    }
  }
  return paid;
}

}  // namespace orvanta::heatcost
