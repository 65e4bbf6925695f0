#pragma once

// The web application over all houses of one data folder: the guard (host
// check, security headers, start link and login cookie), the routes, page
// rendering and the fetch of one or all houses.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"
#include "orvanta/common/log.h"
#include "orvanta/house/house.h"
#include "orvanta/mailbox/client.h"
#include "orvanta/web/app.h"
#include "orvanta/web/auto.h"
#include "orvanta/web/work.h"
#include "orvanta/web/autostart.h"
#include "orvanta/web/http.h"
#include "orvanta/web/templates.h"

namespace orvanta::web {

using HousePtr = std::shared_ptr<house::House>;
using HouseHandler = std::function<void(Request&, Response&, const HousePtr&)>;
using DeviceHandler = std::function<void(Request&, Response&, const HousePtr&, std::size_t)>;

class Server {
 public:
  std::string Root;
  std::shared_ptr<const mailbox::Client> Mailbox;
  std::string Key;
  std::string CSRF;
  std::vector<std::string> Hosts;
  std::string Version;
  std::string AnalyzerBase = kDefaultAnalyzerBase;
  // The log-on start of this program, or none where it has none.
  std::shared_ptr<web::Autostart> Autostart;
  Logger* Log = nullptr;
  std::function<Instant()> Now;
  std::function<void(const std::string& title, const std::string& text)> Notify;
  // How long the setup of a device waits between its looks (sleeps when
  // empty), and the period of the automatic rounds.
  std::function<void(std::chrono::milliseconds)> Wait;
  std::chrono::steady_clock::duration TickPeriod = std::chrono::hours(1);

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Load();
  // Installs the guard and the routes on an HTTP server.
  void Mount(httplib::Server& http);
  void Close();
  // The program is being ended: every wait (a device setup), every request
  // to the mailbox or a device and every providing run ends at once, so
  // that the answers in flight follow within moments.
  void Stop() { stop_.request_stop(); }
  std::stop_token StopToken() const { return stop_.get_token(); }

  std::vector<HousePtr> Houses();
  HousePtr house(std::string_view id);
  // Whether the tenants' pages of the house are being provided just now.
  bool Providing(const std::string& houseID);
  std::shared_ptr<App> app(const HousePtr& h);
  Status addHouse(const HousePtr& h);
  Status removeHouse(const HousePtr& h);
  void FetchAll();
  // The automatic rounds: one at once, then one per tick until cancelled.
  void Auto(std::stop_token cancel);
  void autoRound(bool start);
  // Notifies once per run and key; the last notifications are kept.
  void notifyOnce(const std::string& key, const std::string& title, const std::string& text);
  std::vector<Note> Notes();
  // Renders, seals and uploads the page of every wanted tenant for the month,
  // then deletes the pages no longer needed.
  struct Provided {
    int Pages = 0;
    int Deleted = 0;
    std::optional<Error> Err;
  };
  // `work`: watched on its page, counted and stopped there. `lowered`: the
  // pages are made at a lower priority, as for an automatic round; work a
  // person started and waits for is not.
  Provided provide(const HousePtr& h, const std::string& month, Work* work = nullptr, bool lowered = true);
  // Marks a house as busy with the work of `set` for the mark's lifetime;
  // none when it already is.
  class BusyMark {
   public:
    BusyMark(Server* server, std::set<std::string>* set, std::string id)
        : server_(server), set_(set), id_(std::move(id)) {}
    BusyMark(BusyMark&& other) noexcept
        : server_(std::exchange(other.server_, nullptr)), set_(other.set_), id_(std::move(other.id_)) {}
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    BusyMark& operator=(BusyMark&&) = delete;
    ~BusyMark();

   private:
    Server* server_;
    std::set<std::string>* set_;
    std::string id_;
  };
  std::optional<BusyMark> markBusy(std::set<std::string>& set, const std::string& id);
  house::Outcome<house::FetchState> fetch(const HousePtr& h, const archive::Store::Watch& watch = {});
  // Makes what the pages viewed most show from the archive as it is now.
  void prepareViews(const HousePtr& h);

  void render(Request& req, Response& res, const HousePtr& h, const std::string& name,
              const std::string& title, std::string flash, std::string error, nlohmann::json data);
  static void back(const Request& req, Response& res, const std::string& path, const std::string& ok,
                   const std::string& fail);
  static std::string housePath(const HousePtr& h, std::string_view sub);
  Handler withHouse(HouseHandler handler);
  Handler withDevice(DeviceHandler handler);
  Handler notInDemo(Handler handler);
  bool hostAllowed(std::string_view host) const;

  // Guard and routes, for a request whose body is already read.
  void Serve(Request& req, Response& res);
  // Guard steps that need no body: false when they answered already.
  bool Admit(const httplib::Request& req, Response& res);
  // False for a request that changes something and names another origin
  // than this server as its source.
  bool fromOwnPage(const httplib::Request& req) const;

 private:
  Result<std::shared_ptr<App>> makeApp(const HousePtr& h);
  // The route table, with every exception turned into a plain 500.
  void route(Request& req, Response& res);
  void internalError(const std::string& path, Response& res, std::string_view what);
  void routes();
  Instant now() const;
  void handleStatic(Request& req, Response& res, bool own);
  void handleForked(Request& req, Response& res);
  void handleIndex(Request& req, Response& res);
  void handleNewHouse(Request& req, Response& res);
  void handleDemo(Request& req, Response& res);
  void handleRemoveDemo(Request& req, Response& res, const HousePtr& h);
  void handleFetchAll(Request& req, Response& res);
  void handleAutostart(Request& req, Response& res);
  nlohmann::json autostartView() const;
  // The request's month "YYYY-MM", else the last complete month; none for
  // a month the pages cannot show.
  std::optional<std::string> month(const Request& req) const;
  void handleMonth(Request& req, Response& res, const HousePtr& h);
  void handleRefresh(Request& req, Response& res, const HousePtr& h);
  void handleRefreshStart(Request& req, Response& res, const HousePtr& h);
  // A fetch's answer as the month page tells it: what came, the upload
  // asked for, and a warning or error.
  struct Refreshed {
    std::string OK, Err;
  };
  Refreshed refresh(const HousePtr& h, const archive::Store::Watch& watch = {});
  void handleProvide(Request& req, Response& res, const HousePtr& h);
  void handleProvideStart(Request& req, Response& res, const HousePtr& h);
  void handleWorkPage(Request& req, Response& res, const HousePtr& h);
  void handleWorkStatus(Request& req, Response& res, const HousePtr& h);
  void handleWorkStop(Request& req, Response& res, const HousePtr& h);
  void handleTenantPage(Request& req, Response& res, const HousePtr& h);
  void handleLetters(Request& req, Response& res, const HousePtr& h);
  void handleSettings(Request& req, Response& res, const HousePtr& h);
  void handleDeviceSetup(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleDeviceSettings(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleDeviceReminder(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleDeviceNewSecret(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleDeviceAdd(Request& req, Response& res, const HousePtr& h);
  void handleDeviceName(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleDeviceRemove(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleImportFile(Request& req, Response& res, const HousePtr& h);
  void handleImportLAN(Request& req, Response& res, const HousePtr& h, std::size_t i);
  void handleAutoProvide(Request& req, Response& res, const HousePtr& h);
  void importBackup(Request& req, Response& res, const HousePtr& h, ByteView bytes);
  void afterPush(Request& req, Response& res, const std::string& path, const Status& pushed, int pollBefore);
  // Waits `d`, or less when the program is being ended; false then.
  bool wait(std::chrono::milliseconds d) const;

  std::stop_source stop_;
  std::mutex mu_;
  std::vector<HousePtr> houses_;
  std::map<std::string, std::shared_ptr<App>> apps_;
  std::vector<Error> openErrs_;
  // Houses with a fetch, and with a providing run, under way: one of each
  // per house at a time.
  std::set<std::string> fetching_;
  std::set<std::string> providing_;
  std::set<std::string> notified_;
  std::deque<Note> notes_;
  std::optional<Templates> global_;
  Router router_;
  bool closed_ = false;
  // Last: its threads end before anything they use goes.
  WorkList work_;
};

}  // namespace orvanta::web
