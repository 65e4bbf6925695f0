#pragma once

// Statements as they were given to the tenants: each publication is kept
// as a version of its period in the house folder's "abrechnungen", written
// once and never changed, with every tenant's sheet as the tenant sees it.
// Beside them, when each tenant's page first carried the sheet: the
// landlord's evidence of the date.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/billing/period.h"
#include "orvanta/common/error.h"

namespace orvanta::heatcost {

inline constexpr const char* kSentFolder = "abrechnungen";

struct SentSheet {
  std::vector<std::string> Tokens;  // the accesses of the tenants it is for
  std::string UnitID;
  std::string Unit;     // as the sheet names it
  std::string Tenants;  // as the sheet names them
  telegram::Day From, To;
  std::int64_t ShareCents = 0;  // before the landlord's CO2 part
  std::int64_t DueCents = 0;
  std::optional<std::int64_t> AdvancesCents;
  std::string Html;  // the sheet, a fragment of HTML
};

struct SentStatement {
  billing::BillingPeriod Period;
  int Version = 0;          // 1 for the first; each later one corrects the one before
  std::string PublishedAt;  // RFC 3339
  std::int64_t TotalCents = 0;
  std::string Costs;        // the entered costs as the costs file holds them (JSON)
  std::vector<SentSheet> Sheets;
  bool Correction() const { return Version > 1; }
};

// Every sent statement of the house folder, by period and version.
Result<std::vector<SentStatement>> LoadSent(const std::string& houseDir);
// The newest version of each period, oldest period first.
std::vector<SentStatement> LatestSent(const std::vector<SentStatement>& all);
std::optional<SentStatement> LatestSentFor(const std::vector<SentStatement>& all, const billing::BillingPeriod& period);
// Keeps `s` as the next version of its period (Version and the file are
// chosen here); an existing version is never written over.
Result<SentStatement> Publish(const std::string& houseDir, SentStatement s);

// When a tenant's page first carried a version of a statement.
struct Delivery {
  billing::BillingPeriod Period;
  int Version = 0;
  std::string Token;
  std::string ProvidedAt;  // RFC 3339
};
Result<std::vector<Delivery>> LoadDeliveries(const std::string& houseDir);
// Adds the deliveries not yet recorded; a recorded one keeps its first date.
Status RecordDeliveries(const std::string& houseDir, const std::vector<Delivery>& delivered);
std::optional<Delivery> DeliveryOf(const std::vector<Delivery>& all, const SentStatement& s, const std::string& token);

// Whether a tenant's page must still carry a statement: not yet provided,
// or provided less than the twelve months of objection (§ 556 (3) BGB)
// and one more for the post before `today`.
bool StatementStillShown(const SentStatement& s, const std::vector<Delivery>& deliveries, const std::string& token,
                         const telegram::Day& today);

}  // namespace orvanta::heatcost
