#pragma once

// A house: its folder with house.json, masterdata.json and archive.db, its
// collector devices and their synchronisation with the mailbox.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/billing/period.h"
#include "orvanta/billing/readings.h"
#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/mailbox/client.h"
#include "orvanta/mailbox/crypto.h"
#include "orvanta/masterdata/masterdata.h"
#include "orvanta/masterdata/scope.h"
#include "orvanta/report/report.h"
#include "orvanta/zuvt/zuvt.h"

namespace orvanta::house {

// A change of the master data made from a page whose document has been
// changed since: nothing was saved.
inline const Error ErrMasterDataMoved{
    "Nicht gespeichert: Die Stammdaten wurden inzwischen geändert, etwa in einem anderen Fenster oder Tab. "
    "Bitte die Seite neu laden und die Änderung auf dem aktuellen Stand erneut vornehmen."};
// The changed master data could not be written; the stored ones stand.
inline const Error ErrMasterDataNotSaved{"Speichern fehlgeschlagen"};

// The master data with the version they have: the same document always has
// the same version, also after a restart.
struct VersionedMasterData {
  masterdata::MasterData Data;
  std::string Version;
};

struct FilterRule {
  std::string MeterID;
  std::vector<std::string> BlockedPrefixes;
};

struct DeviceSettings {
  std::uint32_t Version = 0;
  std::vector<std::string> AllowList;
  std::vector<FilterRule> FilterRules;
  int ConfigPollSeconds = 0;
  int DailyPushHour = 0;

  // The polling interval in whole minutes, at least 1.
  int Poll() const;
};

struct Notify {
  std::string Email;
  std::string Label;
};

struct FetchState {
  Instant At = kZeroInstant;
  std::string ETag;
  std::int64_t Created = 0;
  Instant Uploaded = kZeroInstant;
  std::optional<zuvt::Status> Status;
  int Imported = 0;
  int Conflicts = 0;
  int Skipped = 0;
  std::string Reminder;
  bool Waiting = false;
  std::string Error;
  std::string Warning;
};

struct Device {
  std::string Name;
  std::string Secret;
  DeviceSettings Settings;
  std::uint32_t ConfigSent = 0;
  house::Notify Notify;
  std::string Addr;
  FetchState Fetch;

  bool Pending() const { return Settings.Version != 0 && Settings.Version != ConfigSent; }
};

struct PagesState {
  std::string Month;
  Instant At = kZeroInstant;
  std::vector<std::string> IDs;
};

struct Config {
  std::string Name;
  std::vector<Device> Devices;
  PagesState Pages;
  bool Demo = false;
  bool AutoProvide = false;

  const std::string& Secret() const { return Devices.at(0).Secret; }
  std::string DeviceName(std::size_t i) const;
  FetchState Summary() const;
};

// house.json as written (keys in order, final line feed) and read (the older
// single-device form included).
std::string ConfigToJSON(const Config& cfg);
Result<Config> ConfigFromJSON(std::string_view text);

std::string folderName(std::string_view name);
// Unix seconds as "05.03.2025 14:07" in Europe/Berlin.
std::string formatUnix(std::int64_t seconds);

struct ImportResult {
  int Entries = 0;
  int New = 0;
  int Conflicts = 0;
  int Skipped = 0;
  // False when the bytes are no backup; an error with a readable backup
  // comes from storing it.
  bool Readable = true;
};

// What a step over several parts did, and the error it stopped with or
// collected.
template <class T>
struct Outcome {
  T Value{};
  std::optional<orvanta::Error> Err;
};

class House {
 public:
  static Result<std::shared_ptr<House>> Create(const std::string& root, std::string_view name);
  static Result<std::shared_ptr<House>> Open(const std::string& dir);
  // Every house folder of the root, sorted with SortByName.
  static std::pair<std::vector<std::shared_ptr<House>>, std::vector<orvanta::Error>> OpenAll(
      const std::string& root);
  // By name, letters compared without case; equal names keep their order.
  static void SortByName(std::vector<std::shared_ptr<House>>& houses);
  static Result<std::shared_ptr<House>> CreateDemo(const std::string& root);

  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }
  std::string ArchivePath() const;
  std::string MasterDataPath() const;

  std::string Name();
  house::Config Config();
  // Runs `change` on the configuration and saves house.json; a failed save
  // restores the configuration as it was. `change` must not call back into
  // this house.
  orvanta::Status Update(const std::function<void(house::Config&)>& change);
  bool Demo() { return Config().Demo; }
  bool HasDevice(std::size_t i);
  mailbox::Keys DeviceKeys(std::size_t i);
  mailbox::Keys Keys() { return DeviceKeys(0); }
  archive::Store& Store() { return *store_; }

  masterdata::MasterData Get();
  VersionedMasterData Versioned();
  // The version of the current master data, without a copy of them.
  std::string MasterVersion();
  bool Locked() const { return false; }
  // Makes the next master data from the current ones and saves them, all
  // under the house's lock, so that no save overwrites a change it never
  // saw. `version` is the version the change was made from: when what the
  // change rests on (`scope`) has changed since, or that version is no
  // longer known, nothing is saved (ErrMasterDataMoved). An error of
  // `change` is returned as it is; a failed write wraps
  // ErrMasterDataNotSaved. `change` must not call back into this house.
  using MasterChange = std::function<Result<masterdata::MasterData>(const masterdata::MasterData&)>;
  Result<VersionedMasterData> ChangeMasterData(std::string_view version, const MasterChange& change,
                                               const masterdata::ChangeScope& scope = {.Whole = true});

  // The month report of "YYYY-MM" and the meters heard but not in the
  // master data, each made once for a state of the archive and the master
  // data and shared by every view until either changes.
  using MonthUnits = std::shared_ptr<const std::vector<report::Unit>>;
  Result<MonthUnits> MonthReport(const std::string& month, int lookbackDays);
  std::shared_ptr<const std::vector<billing::DetectedMeter>> DetectedMeters(const telegram::Day& today);
  // The figures of a billing period with the master data they point into,
  // made once in the same way.
  struct PeriodFigures {
    masterdata::MasterData MasterData;
    billing::YearFigures Figures;
  };
  // `renew`: made for the archive as it is now even while the views are held.
  Result<std::shared_ptr<const PeriodFigures>> YearFigures(const billing::BillingPeriod& period, int lookbackDays,
                                                           bool renew = false);
  // While held, the billing year's figures kept from the archive as it was
  // when the hold began are still given, as long as the master data are the
  // same: a fetch holds them from its write until it has made the new ones,
  // so that a view meanwhile shows the archive as it was before the fetch,
  // as its reads during the write do, instead of waiting for figures being
  // made. Takes no lock but the memos': may be called inside a write.
  class ViewHold {
   public:
    explicit ViewHold(House& h) : h_(&h) {}
    ViewHold(ViewHold&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    ViewHold(const ViewHold&) = delete;
    ViewHold& operator=(const ViewHold&) = delete;
    ViewHold& operator=(ViewHold&&) = delete;
    ~ViewHold() {
      if (h_ != nullptr) h_->releaseViews();
    }

   private:
    House* h_;
  };
  [[nodiscard]] ViewHold HoldViews();
  orvanta::Status Save(const std::string& path, const masterdata::MasterData& md);

  // `watch`: counts the telegrams taken into the archive and may stop the
  // import, which then takes none (ErrCancelled).
  Outcome<ImportResult> ImportBackup(ByteView backup, const archive::Store::Watch& watch = {});
  orvanta::Status Close();
  orvanta::Status Remove();

  // Synchronisation with the mailbox; no network call holds the lock.
  // A fetch stopped by `watch` imports nothing and keeps the devices' state,
  // so that the next one fetches the same data again.
  Outcome<FetchState> Fetch(const mailbox::Client& c, Instant now, const archive::Store::Watch& watch = {});
  orvanta::Status PushConfig(const mailbox::Client& c, std::size_t i,
                             const std::function<void(DeviceSettings&)>& change = {});
  Outcome<int> RequestUpload(const mailbox::Client& c);
  orvanta::Status SetNotify(const mailbox::Client& c, std::size_t i, std::string_view email, std::string_view label);
  orvanta::Status NewSecret(const mailbox::Client& c, std::size_t i);
  orvanta::Status AddDevice(std::string_view name);
  orvanta::Status RenameDevice(std::size_t i, std::string_view name);
  // The device's address on the local network, as last typed.
  orvanta::Status SetDeviceAddr(std::size_t i, std::string_view addr);
  orvanta::Status RemoveDevice(const mailbox::Client& c, std::size_t i);

 private:
  House(std::string id, std::string dir) : id_(std::move(id)), dir_(std::move(dir)) {}
  // A device as a new house or AddDevice makes it: polling every 300 s.
  static Device newDevice(std::string name, std::string secret);
  orvanta::Status saveConfig(const house::Config& cfg);
  Result<MonthUnits> makeMonthReport(const std::string& month, int lookbackDays);
  Result<std::shared_ptr<const PeriodFigures>> makeYearFigures(const billing::BillingPeriod& period, int lookbackDays,
                                                              const std::string& key);
  void releaseViews();
  // Writes the master data and takes them as the current ones; under mu_.
  orvanta::Status saveMasterLocked(const masterdata::MasterData& md);
  // A copy of device i, or none when there is no such device (any more).
  std::optional<Device> device(std::size_t i);
  std::optional<Device> deviceBySecret(const std::string& secret);
  orvanta::Status updateDevice(const std::string& secret, const std::function<void(Device&)>& change);
  Outcome<FetchState> fetchDevice(const mailbox::Client& c, const std::string& secret, Instant now,
                                  const archive::Store::Watch& watch);
  orvanta::Status pushConfig(const mailbox::Client& c, const std::string& secret,
                             const std::function<void(DeviceSettings&)>& change = {});

  std::string id_;
  std::string dir_;
  std::mutex mu_;
  house::Config cfg_;
  masterdata::MasterData master_;
  // The version of master_ (VersionedMasterData::Version).
  std::string masterHash_;
  // The size of its JSON text.
  std::size_t masterBytes_ = 0;
  // The versions before it with their sizes, the latest last: what a page
  // made from one of them showed.
  std::deque<std::pair<VersionedMasterData, std::size_t>> earlier_;
  std::size_t earlierBytes_ = 0;
  std::unique_ptr<archive::Store> store_;

  // What the archive and the master data stood at when a figure was made.
  struct State {
    std::int64_t Changes = -1;
    std::string Master;
    friend bool operator==(const State&, const State&) = default;
  };
  // The state now, with the master data when `md` is given.
  State state(masterdata::MasterData* md);
  struct MonthMemo {
    State At;
    int Lookback = 0;
    MonthUnits Units;
  };
  struct DetectedMemo {
    State At;
    std::string Today;
    std::shared_ptr<const std::vector<billing::DetectedMeter>> Meters;
  };
  struct YearMemo {
    State At;
    std::shared_ptr<const PeriodFigures> Figures;
  };
  std::mutex memoMu_;
  std::atomic<std::int64_t> unsettled_ = 1;
  std::map<std::string, MonthMemo> months_;
  // A figure being made, with the state it is made for.
  template <typename T>
  struct Flight {
    State At;
    std::shared_future<T> Made;
  };
  template <typename T>
  using Flights = std::map<std::string, Flight<T>>;
  // `kept()` under memoMu_ when there is a figure for `now` already; else
  // `make()`, once for all who ask for `key` at `now` meanwhile.
  template <typename T, typename Kept, typename Make>
  T madeOnce(Flights<T>& flights, const std::string& key, const State& now, Kept kept, Make make);
  Flights<Result<MonthUnits>> monthFlights_;  // by month and look-back
  DetectedMemo detected_;
  std::map<std::string, YearMemo> years_;  // by period and look-back
  int holds_ = 0;                  // HoldViews
  std::int64_t heldChanges_ = -1;  // the archive's figure when the first hold began
  Flights<Result<std::shared_ptr<const PeriodFigures>>> yearFlights_;
};

// The password of the built-in demo master data.
std::string_view DemoPassword();

}  // namespace orvanta::house
