/*
 * Assembles the page templates in advance and renders them on request. Build joins each page with
 * its pieces, the layout and the brand mark into one text and parses it, so a broken or missing
 * template shows up there and not when a page is opened. Render finds a parsed page by its file
 * name, adds the values common to all pages and runs it under that page's lock. A set is built
 * either for one house or without one, which decides its links and which pages it holds.
 */
#include "orvanta/web/templates.h"

#include <kainjow/mustache.hpp>

#include "orvanta/common/view.h"
#include "orvanta/web/http.h"

namespace orvanta::web {
namespace mustache = kainjow::mustache;

// The mutex makes a page impossible to copy or move, so it is held through a pointer. Build fills
// in Tab after parsing.
struct Templates::Page {
  explicit Page(const std::string& text) : Tmpl(text) {}
  mustache::mustache Tmpl;
  std::string Tab;
  // The parsed template is not const while it renders; one render at a time.
  std::mutex Mu;
};

namespace {

// The navigation tab each page belongs to; several pages can share one, as the letters do with the
// month. An empty name means no tab, and Build treats a file not listed here the same way.
const std::map<std::string, std::string>& TabTable() {
  static const std::map<std::string, std::string> tabs = {
      {"index.html", "index"},       {"month.html", "month"},
      {"masterdata.html", "masterdata"}, {"settings.html", "settings"},
      {"state.html", ""},            {"letter.html", "month"},
      {"readings.html", "readings"}, {"meterstatus.html", "meterstatus"},
      {"archive.html", "archive"},   {"billingyear.html", "billingyear"},
      {"billingyear_print.html", "billingyear"}, {"statement.html", "billingyear"}};
  return tabs;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as that would match everywhere.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "{{> name}}" becomes the text of the piece "templates/_name.html"; the
// brand mark is put in with the layout.
Status insertPieces(std::string& text) {
  for (auto at = text.find("{{> "); at != std::string::npos; at = text.find("{{> ", at)) {
    const auto end = text.find("}}", at);
    if (end == std::string::npos) return std::unexpected(Error("web: unclosed piece in a template"));
    const std::string name = text.substr(at + 4, end - at - 4);
    if (name == "brandmark") {
      // Left in place for Build to fill; moving on to `end` keeps the loop from finding it again.
      at = end;
      continue;
    }
    const auto piece = FindEmbedded(OwnAssets(), "templates/_" + name + ".html");
    if (!piece) return std::unexpected(Error("web: template piece " + name + " missing"));
    // `at` stays where it is, so pieces inside the inserted piece are expanded too. A piece must
    // therefore never include itself, directly or through another.
    text.replace(at, end + 2 - at, piece->Text());
  }
  return {};
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<Templates> Templates::Build(std::optional<std::string> houseID, std::string version,
                                   std::span<const std::string_view> required) {
  Templates set;
  set.houseID_ = houseID.value_or("");
  set.version_ = std::move(version);
  const auto layout = FindEmbedded(OwnAssets(), "templates/layout.html");
  const auto mark = FindEmbedded(OwnAssets(), "static/icon.svg");
  if (!layout || !mark) return std::unexpected(Error("web: layout or brand mark missing"));

  std::vector<EmbeddedFile> files;
  for (const auto& f : OwnAssets()) {
    const auto base = BaseName(f.Name);
    if (!f.Name.starts_with("templates/") || !f.Name.ends_with(".html") || base == "layout.html") continue;
    if (base.starts_with('_')) continue;  // a piece used inside pages
    if (!houseID && base == "masterdata.html") continue;
    files.push_back(f);
  }
  if (houseID) {
    for (const char* name : kEvaluatorPages) {
      // A page not found here is skipped; the check of `required` below catches it if the caller
      // needs it.
      if (auto f = FindEmbedded(SharedAssets(), name)) files.push_back(*f);
    }
  }
  const std::string housePrefix = houseID ? "/house/" + PathEscape(*houseID) + "/" : "";
  for (const auto& f : files) {
    std::string page(f.Text());
    if (auto pieces = insertPieces(page); !pieces) return std::unexpected(pieces.error());
    // Done after the pieces are in, so their links change too, but before the layout is added,
    // whose own links stay as written.
    if (houseID) ReplaceAll(page, "/operator/", housePrefix);
    std::string text(layout->Text());
    ReplaceAll(text, "{{> content}}", page);
    // Has to follow the content, because a page may carry the brand mark's placeholder itself.
    ReplaceAll(text, "{{> brandmark}}", mark->Text());
    const auto name = BaseName(f.Name);
    auto parsed = std::make_shared<Page>(text);
    if (!parsed->Tmpl.is_valid()) {
      return std::unexpected(Error("web: template " + name + ": " + parsed->Tmpl.error_message()));
    }
    const auto tab = TabTable().find(name);
    parsed->Tab = tab == TabTable().end() ? "" : tab->second;
    // Keyed by file name without the folder. Shared pages come last in `files`, so one with the
    // same name replaces the server's own.
    set.pages_[name] = std::move(parsed);
  }
  for (const std::string_view page : required) {
    if (!set.Has(std::string(page))) return std::unexpected(Error("web: page template " + std::string(page) + " missing"));
  }
  return set;
}

// Works on its own copy of `page`; the keys set here overwrite any of the same name from the
// caller.
Result<std::string> Templates::Render(const std::string& file, nlohmann::json page) const {
  const auto it = pages_.find(file);
  if (it == pages_.end()) return std::unexpected(Error("no page " + file));
  Page& p = *it->second;
  page["currentTab"] = p.Tab;
  // Mustache cannot compare texts, so the tab becomes a key to test for: the letters page gives
  // {"month": true}, a page without a tab {"none": true}.
  page["tab"] = nlohmann::json::object({{p.Tab.empty() ? "none" : p.Tab, true}});
  page["version"] = version_;
  page["houseID"] = houseID_;
  page["housePath"] = houseID_.empty() ? "" : "/house/" + PathEscape(houseID_);
  const auto view = JSONView(page);
  // Taken only after the view is built, so requests for the same page wait for the rendering
  // alone.
  std::lock_guard lock(p.Mu);
  std::string out = p.Tmpl.render(view);
  if (!p.Tmpl.is_valid()) {
    return std::unexpected(Error(p.Tmpl.error_message()));
  }
  return out;
}

}  // namespace orvanta::web
