// The automatic rounds: once at start and then every hour, fetch each house
// when due and provide the last month when every device has delivered.

#include "orvanta/web/auto.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <condition_variable>

#include "orvanta/report/report.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/web/month.h"
#include "orvanta/web/server.h"

namespace orvanta::web {
namespace {

// Reads cs as wall clock time in telegram::Local(), the zone Civil uses too, so day and month
// borders are local ones.
Instant At(const cctz::civil_second& cs) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(cctz::convert(cs, telegram::Local()));
}

cctz::civil_second Civil(Instant t) {
  return cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), telegram::Local());
}

// Months are compared as text, so they must sort in time order. An empty Pages.Month counts as
// due.
bool dueForMonth(Instant now, const house::Config& cfg) {
  const std::string month = lastMonth(now);
  return cfg.AutoProvide && !cfg.Demo && (cfg.Pages.Month.empty() || cfg.Pages.Month < month);
}

}  // namespace

Instant firstOfMonth(Instant now) {
  const auto cs = Civil(now);
  return At(cctz::civil_second(cs.year(), cs.month(), 1, 0, 0, 0));
}

// Due from 05:00 local time until a fetch at or after 05:00 ends without an error. A fetch at
// 04:30 does not count for the day, one at 05:10 does; with an error left behind, each later round
// tries again.
bool fetchDue(Instant now, const house::FetchState& state) {
  const auto cs = Civil(now);
  const Instant five = At(cctz::civil_second(cs.year(), cs.month(), cs.day(), 5, 0, 0));
  if (now < five) return false;
  return state.At < five || !state.Error.empty();
}

// An upload on 30 April yields nothing on 3 May; one from 1 May 00:00 on yields April.
std::optional<std::string> provideDue(Instant now, const house::Config& cfg) {
  if (!dueForMonth(now, cfg)) return std::nullopt;
  const auto s = cfg.Summary();
  if (s.Uploaded == kZeroInstant || s.Uploaded < firstOfMonth(now)) return std::nullopt;
  return lastMonth(now);
}

// Stays empty through the fourth of the month, so devices have some days to deliver before anyone
// is told.
std::vector<std::string> missingDevices(Instant now, const house::Config& cfg) {
  std::vector<std::string> names;
  if (!dueForMonth(now, cfg) || Civil(now).day() < 5) return names;
  const Instant first = firstOfMonth(now);
  for (std::size_t i = 0; i < cfg.Devices.size(); ++i) {
    if (cfg.Devices[i].Fetch.Uploaded < first) names.push_back(cfg.DeviceName(i));
  }
  return names;
}

void Server::notifyOnce(const std::string& key, const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Check and insert are one step under the lock, so two callers with the same key cannot both
    // send. The key stays even after its note has dropped off the list.
    if (!notified_.insert(key).second) return;
    notes_.push_front({now(), title, text});
    if (notes_.size() > kNotesKept) notes_.pop_back();
  }
  // Runs after mu_ is released, so a callback may call Notes() without a deadlock.
  if (Log) Log->Info("notification", {{"title", title}, {"text", text}});
  if (Notify) Notify(title, text);
}

std::vector<Note> Server::Notes() {
  std::lock_guard lock(mu_);
  return {notes_.begin(), notes_.end()};
}

// One instant serves the whole round, so a long round judges all houses by the same time.
void Server::autoRound(bool start) {
  const Instant at = now();
  for (const auto& h : Houses()) {
    if (stop_.stop_requested()) return;
    try {
      if (h->Demo()) continue;
      if (start || fetchDue(at, h->Config().Summary())) fetch(h);
      // Taken after the fetch, so that what it has stored by now counts in this round.
      const auto cfg = h->Config();
      const std::string name = h->Name();
      if (const auto month = provideDue(at, cfg)) {
        const std::string label = report::MonthLabel(*month);
        const Provided p = provide(h, *month);
        if (p.Err) {
          if (Log) Log->Info("automatic providing", {{"house", h->ID()}, {"month", *month}, {"error", p.Err->Text()}});
          // This key has no "|ok", so a failure is told once while later rounds keep trying, and a
          // later success still gets its own note.
          notifyOnce(h->ID() + "|" + *month, name, label + " nicht automatisch bereitgestellt: " + p.Err->Text());
        } else {
          notifyOnce(h->ID() + "|" + *month + "|ok", name, label + " ist automatisch bereitgestellt.");
        }
        continue;
      }
      const std::string month = lastMonth(at);
      for (const auto& device : missingDevices(at, cfg)) {
        notifyOnce(h->ID() + "|" + month + "|missing|" + device, name,
                   report::MonthLabel(month) + " nicht automatisch bereitgestellt: Von " + device +
                       " fehlen die Daten seit dem 1.");
      }
    } catch (const std::exception& e) {
      // One house's failure never ends the rounds of the others.
      if (Log) Log->Error("automatic round", {{"house", h->ID()}, {"error", e.what()}});
    }
  }
}

void Server::Auto(std::stop_token cancel) {
  autoRound(true);
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + TickPeriod;
  while (true) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false: only the deadline or a stop request ends the wait,
      // which makes shutdown prompt.
      cv.wait_until(lock, cancel, next, [] { return false; });
    }
    if (cancel.stop_requested()) return;
    autoRound(false);
    // Like a ticker: a round that overran one tick is followed by one more
    // at once, never by a queue of them.
    next += TickPeriod;
    if (const auto at = std::chrono::steady_clock::now(); next < at) next = at;
  }
}

void Server::handleAutoProvide(Request& req, Response& res, const HousePtr& h) {
  // Browsers leave an unticked checkbox out of the form, so an empty value means off.
  const bool on = !req.FormValue("on").empty();
  if (auto st = h->Update([&](house::Config& c) { c.AutoProvide = on; }); !st) {
    return back(req, res, housePath(h, "/settings"), "", st.error().Text());
  }
  Redirect(req, res, housePath(h, "/settings#automatisch"), 303);
}

}  // namespace orvanta::web
