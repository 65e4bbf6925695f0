#pragma once

// A tenant's consumption information: one self-contained HTML document over
// the months of the tenancy (at most 24), with the stylesheet and, in the
// full variant, the chart script inside. It loads nothing from anywhere.

#include <string>
#include <vector>

#include "orvanta/billing/series.h"
#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::tenantpage {

// A heating cost statement given to the tenant, shown beside the months.
struct Statement {
  std::string Title;        // "Heizkostenabrechnung 2025"
  std::string Issued;       // the day it was published, DD.MM.YYYY
  bool Correction = false;  // it replaces an earlier version
  std::string Html;         // the sheet as published: markup made by the program
};

struct Input {
  billing::Source Src;
  const masterdata::MasterData* MD = nullptr;
  masterdata::Access Access;
  std::string Month;  // the newest month, "YYYY-MM"
  int Lookback = 5;
  Instant Now = kZeroInstant;
  std::vector<Statement> Statements;
};

// The months to show, oldest first.
std::vector<std::string> Months(const masterdata::Access& a, const std::string& month);
Result<std::string> Render(const Input& in);

// "5. März 2025": the day of `now` in Berlin.
std::string Stand(Instant now);

// The texts the page shows its figures with.
std::string percent(double v);
std::string signedPercent(double v);
std::string consumption(masterdata::Kind kind, double v);
// The kind's texts as every page and file of the program shows them.
inline std::string kindLabel(masterdata::Kind kind) { return masterdata::KindLabel(kind); }
inline std::string unitLabel(masterdata::Kind kind) { return masterdata::KindUnit(kind); }
std::string kindClass(masterdata::Kind kind);

}  // namespace orvanta::tenantpage
