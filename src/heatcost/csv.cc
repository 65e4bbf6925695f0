// The CSV downloads of the billing year: the figures with the readings they
// came from, and the statement's shares for the accountant. Semicolons,
// decimal commas, a byte order mark for the spreadsheet.

#include "orvanta/heatcost/heatcost.h"

#include <fmt/format.h>

#include "orvanta/common/csv.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/report/report.h"

namespace orvanta::heatcost {
namespace {

// Writes two tables as text for a spreadsheet, each returned as one string. YearFiguresCSV goes
// down from units to their stretches to the meter points in them, one row per point; StatementCSV
// writes one row per statement line and closes with a row of totals. Both begin with the byte
// order mark and the header and add rows through Append, so the cells of a row have to match the
// header in number and order. The figures arrive worked out: what happens here is formatting, the
// conversion to a kind's unit and a few last sums and differences.
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

void Append(std::string& out, const std::vector<std::string>& cells) {
  out += CSVLine(cells);
  out += '\n';
}

std::string DayText(const telegram::Day& day) { return masterdata::formatDay(day.String()); }

// Euros with a decimal comma and no thousands points, as a spreadsheet reads them.
std::string Amount(std::int64_t cents) {
  // The sign is written apart because whole euros lose it below one euro: -5 cents gives 0 euros
  // and 05 cents, hence "-0,05". The padding to two digits keeps 1205 cents from reading "12,5".
  return fmt::format("{}{},{:02}", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
}

std::string Plain(double v, int decimals) { return DecimalComma(fmt::format("{:.{}f}", v, decimals)); }

std::vector<std::string> ReadingCells(const std::optional<billing::PeriodReading>& r) {
  // A missing reading still fills its four columns, or the cells after it would slide under the
  // wrong headings.
  if (!r) return {"", "", "", ""};
  // The billing date is asked about first, so such a value is labelled as one even if LookedBack()
  // holds too.
  return {r->Meter, DayText(r->Day), std::to_string(r->Value),
          r->BillingDate ? "Stichtagswert" : (r->LookedBack() ? "Wert vom " + DayText(r->Day) : "am Tag")};
}

}  // namespace

std::string YearFiguresCSV(const billing::YearFigures& figures) {
  std::string out = kByteOrderMark;
  Append(out, {"Wohnung", "Von", "Bis", "Mieter", "Zählerplatz", "Raum", "Art", "Zähler Anfang", "Tag Anfang",
               "Stand Anfang", "Anfang gelesen", "Zähler Ende", "Tag Ende", "Stand Ende", "Ende gelesen", "Wechsel",
               "Faktor", "Verbrauch", "Einheit", "Hinweis"});
  for (const billing::UnitFigures& u : figures.Units) {
    for (const billing::StretchFigures& s : u.Stretches) {
      for (const billing::PointFigure& f : s.Points) {
        std::vector<std::string> cells = {u.Unit->Label(), DayText(s.Stretch.From),
                                          DayText(s.Stretch.To), billing::TenantNames(s.Stretch), f.MeterPointID, f.Room,
                                          masterdata::KindLabel(f.Kind)};
        // Start before end, four cells each, as the header lists them.
        for (auto& c : ReadingCells(f.Start)) cells.push_back(std::move(c));
        for (auto& c : ReadingCells(f.End)) cells.push_back(std::move(c));
        std::string swaps;
        // A point can have several swaps in one stretch; they share one cell, each as old meter
        // (last reading) → new meter (first reading).
        for (const billing::SwapCorrection& w : f.Swaps) {
          if (!swaps.empty()) swaps += ", ";
          swaps += fmt::format("{} ({}) → {} ({})", w.OutgoingMeter, w.EndReading, w.IncomingMeter, w.StartReading);
        }
        cells.push_back(swaps);
        cells.push_back(masterdata::factorLabel(f.Factor));
        // An incomplete figure leaves the cell empty instead of showing a number, and the last
        // column then says what is missing. Water gets three decimals, other kinds two.
        cells.push_back(f.Complete ? Plain(billing::InKindUnit(f.Kind, f.Consumption), f.Kind.Water() ? 3 : 2) : "");
        cells.push_back(masterdata::KindUnit(f.Kind));
        cells.push_back(f.Complete ? (f.BillingReset ? billing::kCountedFromZero : "") : "fehlt: " + f.Problem);
        Append(out, cells);
      }
    }
  }
  return out;
}

std::string StatementCSV(const Statement& s, const std::vector<std::string>& provided) {
  std::string out = kByteOrderMark;
  Append(out, {"Wohnung", "Von", "Bis", "Tage", "Mieter", "Fläche m²", "Heizung " + s.HeatingUnit, "Warmwasser m³",
               "Heizung nach Verbrauch", "Heizung nach Fläche", "Warmwasser nach Verbrauch", "Warmwasser nach Fläche",
               "Summe", "CO2-Kosten", "CO2-Anteil Vermieter", "Zu tragen", "Vorauszahlungen",
               "Nachzahlung (+) / Guthaben (−)", "Geschätzt", "Bereitgestellt"});
  // Counted by index because `provided` runs parallel to the lines; it may be shorter or empty,
  // and lines beyond its end get an empty cell.
  for (std::size_t i = 0; i < s.Lines.size(); ++i) {
    const Line& l = s.Lines[i];
    std::string estimated;
    for (const Estimate& e : l.Estimates) {
      if (!estimated.empty()) estimated += "; ";
      estimated += e.MeterPointID + ": " + e.Reason;
    }
    // Advances that were not entered differ from advances of zero: without an entry the balance
    // stays empty and the cell reads "nicht erfasst", or nothing for a vacancy, while an entered 0
    // gives "0,00" and a balance equal to the whole amount due. With 850,00 due and 960,00 paid
    // the balance is "-110,00", a credit.
    Append(out, {l.Unit->Label(), DayText(l.Stretch.From), DayText(l.Stretch.To),
                 std::to_string(l.Stretch.Days()), billing::TenantNames(l.Stretch), Plain(l.Unit->AreaM2, 2),
                 Plain(l.Heating, 2), Plain(l.HotWaterM3, 3), Amount(l.HeatingShare.ConsumptionCents),
                 Amount(l.HeatingShare.AreaCents), Amount(l.HotWaterShare.ConsumptionCents),
                 Amount(l.HotWaterShare.AreaCents), Amount(l.Total()), Amount(l.Co2Cents),
                 Amount(l.LandlordCo2Cents), Amount(l.Due()),
                 l.AdvancesCents ? Amount(*l.AdvancesCents) : std::string(l.Stretch.Vacant() ? "" : "nicht erfasst"),
                 l.AdvancesCents ? Amount(l.Due() - *l.AdvancesCents) : "", estimated,
                 i < provided.size() ? provided[i] : ""});
  }
  // The totals are taken from the statement's positions, not added up from the rows above. Without
  // a CO2 split both CO2 cells show "0,00"; columns that get no total stay empty.
  Append(out, {"Summe", DayText(s.Entered.Period.From), DayText(s.Entered.Period.To), "", "", "", "", "",
               Amount(s.Heating.Parts.ConsumptionCents), Amount(s.Heating.Parts.AreaCents),
               Amount(s.HotWater.Parts.ConsumptionCents), Amount(s.HotWater.Parts.AreaCents),
               Amount(s.Heating.Cents + s.HotWater.Cents), Amount(s.Co2 ? s.Co2->Entered.Cents : 0),
               Amount(s.Co2 ? s.Co2->LandlordCents : 0), "", "", "", "", ""});
  return out;
}

}  // namespace orvanta::heatcost
