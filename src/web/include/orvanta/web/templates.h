#pragma once

// Page templates: every page of a set is the shared layout with that one
// page's "content" put in. Templates are mustache (HTML-escaped by default);
// handlers hand in their data as JSON, which the set turns into the
// template's view. In a house's set every "/operator/" of a page text points
// into that house.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "orvanta/common/embedded.h"
#include "orvanta/common/error.h"

namespace orvanta::web {

// The program's own files ("static/…", "templates/…") and the files shared
// with the other web pages of the suite.
std::span<const EmbeddedFile> OwnAssets();
std::span<const EmbeddedFile> SharedAssets();

// The pages of a house set that come from the shared files.
inline constexpr const char* kEvaluatorPages[] = {"templates/readings.html",
                                                  "templates/meterstatus.html",
                                                  "templates/archive.html"};

class Templates {
 public:
  // The global set (no house) or the set of the house with this ID; an
  // error when one of the `required` pages is not among them.
  static Result<Templates> Build(std::optional<std::string> houseID, std::string version,
                                 std::span<const std::string_view> required = {});

  bool Has(const std::string& file) const { return pages_.contains(file); }
  // `page` carries Title, Flash, Error, Data and the per-render values
  // houseName and demo; the set adds currentTab, version and houseID.
  Result<std::string> Render(const std::string& file, nlohmann::json page) const;

 private:
  struct Page;
  std::map<std::string, std::shared_ptr<Page>> pages_;
  std::string houseID_;
  std::string version_;
};

}  // namespace orvanta::web
