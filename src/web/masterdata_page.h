#pragma once

// The master data page as its actions show it: the tab, what a refused
// save sends back, and the whole page rendered from the stored data. The
// tabs' views are in masterdata_page.cc, the actions in masterdata.cc.

#include <optional>
#include <string>
#include <vector>

#include "orvanta/house/house.h"
#include "orvanta/masterdata/access.h"
#include "orvanta/masterdata/csv.h"
#include "orvanta/masterdata/swaps.h"
#include "orvanta/web/app.h"

namespace orvanta::web {

using Stored = house::VersionedMasterData;

struct PageState {
  std::string Tab = "uebersicht";
  std::string Error;
  std::string Flash;
  std::optional<std::vector<masterdata::AccessGridRow>> AccessRows;  // as sent, after a refused save
  std::optional<std::string> TableRows;                              // rows of `Tab` as sent
  std::optional<masterdata::ImportPreview> Import;
  std::optional<masterdata::SwapPreview> Swap;
  std::string SwapDay, SwapText;  // the swap form as sent
  // The version the page's forms carry; empty: that of the data shown.
  std::string Version;
};

// The tab asked for, or the overview.
std::string tabOf(const std::string& asked);
PageState onTab(std::string tab, std::string error = "");
PageState withRows(PageState st, std::vector<masterdata::AccessGridRow> rows);
void renderPage(const App& app, const Request& req, Response& res, const Stored& stored, const PageState& st);

}  // namespace orvanta::web
