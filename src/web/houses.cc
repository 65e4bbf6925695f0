// The house list: creating houses, the demo house, fetching all.

#include "orvanta/web/server.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {

void Server::handleIndex(Request& req, Response& res) {
  nlohmann::json rows = nlohmann::json::array();
  bool demo = false;
  for (const auto& h : Houses()) {
    const auto cfg = h->Config();
    const auto fetch = cfg.Summary();
    // Stays true once one demo house is found, whatever comes after it in the list.
    demo = demo || cfg.Demo;
    std::string until = when(fetch.Uploaded);
    // The waiting text replaces the time only while nothing was ever uploaded; a house that waits
    // again later keeps showing its last upload.
    if (fetch.Uploaded == kZeroInstant && fetch.Waiting) until = "warte auf die erste Übertragung";
    // An error hides a warning, as the row has room for one problem. It is empty when there is
    // neither.
    rows.push_back({{"ID", h->ID()},
                    {"Name", h->Name()},
                    {"Demo", cfg.Demo},
                    {"Link", housePath(h, "")},
                    {"Until", until},
                    {"Problem", fetch.Error.empty() ? fetch.Warning : fetch.Error}});
  }
  nlohmann::json errors = nlohmann::json::array();
  {
    // mu_ guards openErrs_. It is held only while the texts are copied and not during rendering.
    std::lock_guard lock(mu_);
    for (const auto& e : openErrs_) errors.push_back(e.Text());
  }
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& n : Notes()) notes.push_back({{"When", when(n.At)}, {"Title", n.Title}, {"Text", n.Text}});
  const bool none = rows.empty();
  render(req, res, nullptr, "index", "Häuser", "", "",
         {{"Houses", rows},
          {"HasHouses", !none},
          {"NoHouses", none},
          {"Demo", demo},
          {"Autostart", autostartView()},
          {"OpenErrors", errors},
          {"Notes", notes},
          {"HasNotes", !notes.empty()},
          {"Root", Root}});
}

void Server::handleNewHouse(Request& req, Response& res) {
  auto h = house::House::Create(Root, req.FormValue("name"));
  if (!h) return back(req, res, "/", "", h.error().Text());
  if (auto st = addHouse(*h); !st) return back(req, res, "/", "", st.error().Text());
  // 303 makes the browser fetch the new page with GET, so reloading it does not create a second
  // house.
  Redirect(req, res, housePath(*h, ""), 303);
}

void Server::handleDemo(Request& req, Response& res) {
  for (const auto& h : Houses()) {
    // One demo house is enough: a second request opens the existing one.
    if (h->Demo()) return Redirect(req, res, housePath(h, ""), 303);
  }
  auto h = house::House::CreateDemo(Root);
  if (h) {
    // An error from adding is moved into h, so both ways to fail share the message below.
    if (auto st = addHouse(*h); !st) h = std::unexpected(st.error());
  }
  if (!h) return back(req, res, "/", "", "Testhaus nicht angelegt: " + h.error().Text());
  Redirect(req, res, housePath(*h, ""), 303);
}

void Server::handleRemoveDemo(Request& req, Response& res, const HousePtr& h) {
  if (auto st = removeHouse(h); !st) {
    return back(req, res, housePath(h, "/settings"), "", "Nur das Testhaus lässt sich hier löschen.");
  }
  // Leads to the list, since the house's own pages are gone with it.
  back(req, res, "/", "Das Testhaus ist gelöscht.", "");
}

void Server::handleFetchAll(Request& req, Response& res) {
  FetchAll();
  back(req, res, "/", "Abgeholt.", "");
}

nlohmann::json Server::autostartView() const {
  // Null tells the template that this setup has no autostart to offer.
  if (!Autostart) return nullptr;
  nlohmann::json view = {{"Label", Autostart->Label()}, {"Hint", Autostart->Hint()}, {"On", false}, {"Elsewhere", false}, {"Error", ""}};
  // If the state cannot be read, both flags stay false and only Error is filled; the switch is
  // still shown.
  if (const auto state = Autostart->State(); !state) {
    view["Error"] = state.error().Text();
  } else {
    view["On"] = state->On;
    view["Elsewhere"] = state->Elsewhere;
  }
  return view;
}

void Server::handleAutostart(Request& req, Response& res) {
  if (!Autostart) return NotFound(res);
  // Browsers leave an unticked checkbox out of the form, so a missing "on" means switching off and
  // any non-empty value switching on.
  if (auto st = Autostart->Set(!req.FormValue("on").empty()); !st) {
    return back(req, res, "/", "", "Autostart nicht geändert: " + st.error().Text());
  }
  Redirect(req, res, "/", 303);
}

}  // namespace orvanta::web
