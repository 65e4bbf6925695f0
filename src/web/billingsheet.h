#pragma once

#include <functional>

// The views of the heating cost statement on the billing year page: the
// costs form with its positions, CO2 and § 6a texts, the advances per
// tenant, the landlord's texts, and each tenant's sheet.

#include <optional>

#include <nlohmann/json.hpp>

#include "orvanta/heatcost/heatcost.h"
#include "orvanta/heatcost/sent.h"
#include "orvanta/web/http.h"

namespace orvanta::web::sheet {

nlohmann::json CostsView(const std::optional<heatcost::Costs>& costs, const masterdata::MasterData& md);
heatcost::CostsForm CostsFormOf(const Request& req);

nlohmann::json LandlordView(const heatcost::Landlord& landlord);
heatcost::Landlord LandlordFormOf(const Request& req);

// One row per tenant stretch of the period, with the advances entered.
nlohmann::json AdvancesView(const billing::YearFigures& figures, const std::optional<heatcost::Costs>& costs);
// The advances of the form's rows; a German message for the first wrong one.
Result<std::vector<heatcost::Advance>> AdvancesOf(const Request& req, const masterdata::MasterData& md);

// The statement with every sheet; `previous` is the statement of the
// twelve months before, where it could be worked out.
nlohmann::json StatementView(const heatcost::Statement& s, const std::optional<heatcost::Statement>& previous,
                             const heatcost::Landlord& landlord, const telegram::Day& today);

// The version given to the tenants, sheet by sheet: when each tenant's page
// first carried it, and what differs from the statement as it would be now.
nlohmann::json SentView(const heatcost::SentStatement& sent, const std::vector<heatcost::Delivery>& deliveries,
                        const std::optional<heatcost::Statement>& now);

// Each tenant's sheet of the statement alone, as the tenant gets it: the
// piece "_sheet.html" rendered from the print view's data `page`.
// `each` is told every sheet done and may stop the rest (ErrCancelled).
Result<std::vector<heatcost::SentSheet>> SentSheets(
    const nlohmann::json& page, const heatcost::Statement& s,
    const std::function<bool(std::size_t done, std::size_t total)>& each = {});

}  // namespace orvanta::web::sheet
