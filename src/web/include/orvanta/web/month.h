#pragma once

// Pieces of the month page that need no request: the default month, the
// checklist of a new house and the notice mail to the tenants.

#include <string>
#include <vector>

#include "orvanta/common/instant.h"
#include "orvanta/house/house.h"
#include "orvanta/masterdata/masterdata.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::web {

// How many days before a month's end a missing daily value may be taken from.
inline constexpr int kLookbackDays = 5;

// The month before the month of `now` (Berlin time), "YYYY-MM".
std::string lastMonth(Instant now);
// True for "YYYY-MM" with a month 01 to 12.
bool validMonth(std::string_view text);
// The months the pages show: a well-formed month outside them is not found
// (their neighbours and the same month a year before must be months too).
inline constexpr std::string_view kFirstShownMonth = "1971-01";
inline constexpr std::string_view kLastShownMonth = "9998-12";
bool showableMonth(std::string_view month);

struct SetupStep {
  int N = 0;
  bool Done = false;
  std::string Title;
  std::string Text;
  std::string Link;
  std::string LinkText;
};

struct Setup {
  bool Show = false;
  int Done = 0;
  std::vector<SetupStep> Steps;
};

// `housePath` is the escaped "/house/{id}".
Setup setupOf(const std::string& housePath, bool demo, std::int64_t entries, int units, int noTenant, int unknown,
              const house::Config& cfg);

// Mail addresses of the current tenants whose pages were provided, each once.
std::vector<std::string> noticeRecipients(const house::PagesState& pages, const std::string& secret,
                                          const telegram::Day& today, const masterdata::MasterData& md);
// "mailto:?bcc=…&subject=…&body=…", blanks as %20, line breaks as %0D%0A.
std::string mailto(const std::vector<std::string>& bcc, const std::string& subject, const std::string& body);
std::string noticeSubject(const std::string& monthLabel);
std::string noticeBody(const std::string& monthLabel);

}  // namespace orvanta::web
