#include "orvanta/house/house.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "orvanta/common/file.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/memory.h"
#include "orvanta/common/strings.h"

namespace orvanta::house {
namespace fs = std::filesystem;
namespace {

constexpr char kHouseFile[] = "house.json";
constexpr char kMasterFile[] = "masterdata.json";
constexpr char kArchiveFile[] = "archive.db";

// The version of a master data document: a digest of its JSON form, so
// that it names the content and holds across restarts.
std::string ContentVersion(std::string_view json) {
  Bytes digest(16);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                     nullptr, 0);
  return HexEncode(digest);
}
// The master data of the file and their version, taken from the text as
// read rather than from writing the document out again.
Result<VersionedMasterData> LoadMaster(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(PathOf(path), ec) && !ec) return VersionedMasterData{{}, ContentVersion("")};
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto md = masterdata::FromJSON(*text);
  if (!md) return Fail(Error::Wrap(kMasterFile, md.error()));
  return VersionedMasterData{std::move(*md), ContentVersion(*text)};
}

}  // namespace

Device House::newDevice(std::string name, std::string secret) {
  constexpr int kNewDevicePollSeconds = 300;
  Device d;
  d.Name = std::move(name);
  d.Secret = std::move(secret);
  d.Settings.ConfigPollSeconds = kNewDevicePollSeconds;
  return d;
}

std::string House::ArchivePath() const { return (PathOf(dir_) / kArchiveFile).string(); }
std::string House::MasterDataPath() const { return (PathOf(dir_) / kMasterFile).string(); }

Result<std::shared_ptr<House>> House::Create(const std::string& root, std::string_view rawName) {
  const std::string name = Trim(rawName);
  if (name.empty()) return Fail("Bitte eine Bezeichnung angeben.");
  auto secret = mailbox::NewSecret();
  if (!secret) return Fail(secret.error());

  const std::string base = folderName(name);
  if (auto made = MakeDirs(root); !made) return Fail(made.error());
  // mkdir is the test and the claim in one step, so two creations of the
  // same name never share a folder.
  constexpr int kMaxCandidates = 1000;
  fs::path dir;
  for (int n = 1;; ++n) {
    if (n > kMaxCandidates) return Fail(Error(fmt::format("Kein freier Ordnername für {} gefunden.", base)));
    dir = PathOf(root) / PathOf(n == 1 ? base : fmt::format("{} {}", base, n));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) break;
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message())));
  }
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);

  std::shared_ptr<House> h(new House(dir.filename().string(), dir.string()));
  h->cfg_.Name = name;
  h->cfg_.Devices.push_back(newDevice("", *secret));
  if (auto ok = h->saveConfig(h->cfg_); !ok) return Fail(ok.error());
  h->master_.Building.Name = name;
  const std::string master = masterdata::ToJSON(h->master_);
  if (auto ok = WriteFileAtomic(h->MasterDataPath(), master); !ok) return Fail(ok.error());
  h->masterHash_ = ContentVersion(master);
  auto store = archive::OpenStore(h->ArchivePath());
  if (!store) return Fail(store.error());
  h->store_ = std::move(*store);
  return h;
}

Result<std::shared_ptr<House>> House::Open(const std::string& dir) {
  const fs::path path = PathOf(dir).lexically_normal();
  std::string id = path.filename().string();
  if (id.empty()) id = path.parent_path().filename().string();
  std::shared_ptr<House> h(new House(id, path.string()));

  auto text = ReadWholeFile((path / kHouseFile).string());
  if (!text) return Fail(text.error());
  auto cfg = ConfigFromJSON(*text);
  if (!cfg) return Fail(Error::Wrap(kHouseFile, cfg.error()));
  for (const Device& d : cfg->Devices) {
    if (auto ok = mailbox::Normalize(d.Secret); !ok) return Fail(Error::Wrap(kHouseFile, ok.error()));
  }
  h->cfg_ = std::move(*cfg);
  auto md = LoadMaster(h->MasterDataPath());
  if (!md) return Fail(md.error());
  h->master_ = std::move(md->Data);
  h->masterHash_ = std::move(md->Version);
  auto store = archive::OpenStore(h->ArchivePath());
  if (!store) return Fail(store.error());
  h->store_ = std::move(*store);
  return h;
}

std::pair<std::vector<std::shared_ptr<House>>, std::vector<Error>> House::OpenAll(const std::string& root) {
  std::vector<std::shared_ptr<House>> houses;
  std::vector<Error> errors;
  std::error_code ec;
  fs::directory_iterator it(PathOf(root), ec);
  if (ec) {
    errors.push_back(Error(fmt::format("open {}: {}", root, ec.message())));
    return {houses, errors};
  }
  std::vector<fs::path> folders;
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e) && fs::exists(entry.path() / kHouseFile, e)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    auto h = Open(folder.string());
    if (h) {
      houses.push_back(*h);
    } else {
      errors.push_back(Error::Wrap(folder.filename().string(), h.error()));
    }
  }
  SortByName(houses);
  return {houses, errors};
}

void House::SortByName(std::vector<std::shared_ptr<House>>& houses) {
  // Each name lowered once, not at every comparison.
  std::vector<std::pair<std::string, std::shared_ptr<House>>> keyed;
  for (auto& h : houses) keyed.emplace_back(FoldCase(h->Name()), std::move(h));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  houses.clear();
  for (auto& [_, h] : keyed) houses.push_back(std::move(h));
}

std::string House::Name() {
  std::lock_guard lock(mu_);
  std::string name = Trim(master_.Building.Name);
  if (name.empty()) name = cfg_.Name;
  // A house.json without a name still shows as something: its folder.
  return name.empty() ? id_ : name;
}

house::Config House::Config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

orvanta::Status House::saveConfig(const house::Config& cfg) {
  return WriteFileAtomic((PathOf(dir_) / kHouseFile).string(), ConfigToJSON(cfg));
}

orvanta::Status House::Update(const std::function<void(house::Config&)>& change) {
  std::lock_guard lock(mu_);
  house::Config changed = cfg_;
  change(changed);
  if (auto ok = saveConfig(changed); !ok) return ok;
  cfg_ = std::move(changed);
  return {};
}

bool House::HasDevice(std::size_t i) {
  std::lock_guard lock(mu_);
  return i < cfg_.Devices.size();
}

mailbox::Keys House::DeviceKeys(std::size_t i) {
  std::string secret;
  {
    std::lock_guard lock(mu_);
    secret = cfg_.Devices.at(i).Secret;
  }
  // Every stored secret was checked when the house was opened or made.
  return mailbox::Derive(secret).value();
}

masterdata::MasterData House::Get() {
  std::lock_guard lock(mu_);
  return master_;
}

VersionedMasterData House::Versioned() {
  std::lock_guard lock(mu_);
  return {master_, masterHash_};
}

std::string House::MasterVersion() {
  std::lock_guard lock(mu_);
  return masterHash_;
}

orvanta::Status House::Save(const std::string&, const masterdata::MasterData& md) {
  std::lock_guard lock(mu_);
  return saveMasterLocked(md);
}

orvanta::Status House::saveMasterLocked(const masterdata::MasterData& md) {
  // Pages open in other windows were made from some versions back: as many
  // as fit in a few megabytes (a large house's master data take one).
  constexpr std::size_t kEarlierKept = 64;
  constexpr std::size_t kEarlierBytes = std::size_t{16} << 20;
  const std::string text = masterdata::ToJSON(md);
  if (auto ok = WriteFileAtomic(MasterDataPath(), text); !ok) return ok;
  const std::string version = ContentVersion(text);
  if (version != masterHash_) {
    earlier_.push_back({{std::move(master_), std::move(masterHash_)}, masterBytes_});
    earlierBytes_ += masterBytes_;
    while (earlier_.size() > kEarlierKept || (earlier_.size() > 1 && earlierBytes_ > kEarlierBytes)) {
      earlierBytes_ -= earlier_.front().second;
      earlier_.pop_front();
    }
  }
  master_ = md;
  masterHash_ = version;
  masterBytes_ = text.size();
  return {};
}

Result<VersionedMasterData> House::ChangeMasterData(std::string_view version, const MasterChange& change,
                                                    const masterdata::ChangeScope& scope) {
  std::lock_guard lock(mu_);
  if (version != masterHash_) {
    const auto base = std::find_if(earlier_.rbegin(), earlier_.rend(),
                                   [&](const auto& v) { return v.first.Version == version; });
    if (base == earlier_.rend() || !masterdata::Unchanged(scope, base->first.Data, master_)) {
      return Fail(ErrMasterDataMoved);
    }
  }
  auto next = change(master_);
  if (!next) return Fail(next.error());
  if (auto saved = saveMasterLocked(*next); !saved) {
    return Fail(Error::WithCause(std::string(ErrMasterDataNotSaved.Text()) + ": " + saved.error().Text(),
                                 ErrMasterDataNotSaved));
  }
  return VersionedMasterData{master_, masterHash_};
}

House::State House::state(masterdata::MasterData* md) {
  // The archive's figure first: a report made after reading it is at least
  // as new as the figure says.
  State at;
  // A write being committed ends in moments: waiting for it costs less than
  // making figures that cannot be kept.
  at.Changes = store_->SettledChanges(std::chrono::milliseconds(500));
  // A write still being committed: what is made now is not kept, and nothing
  // kept is taken (a figure that matches no other).
  if (at.Changes % 2 != 0) at.Changes = -(++unsettled_);
  std::lock_guard lock(mu_);
  at.Master = masterHash_;
  if (md != nullptr) *md = master_;
  return at;
}

template <typename T, typename Kept, typename Make>
T House::madeOnce(Flights<T>& flights, const std::string& key, const State& now, Kept kept, Make make) {
  std::promise<T> mine;
  std::shared_future<T> made;
  {
    std::lock_guard lock(memoMu_);
    if (std::optional<T> k = kept()) return *std::move(k);
    // After a fetch every open page asks for the same figures at once: one
    // makes them, the others wait instead of each holding the rows of the
    // whole house.
    auto flight = flights.find(key);
    if (flight != flights.end() && flight->second.At == now) {
      made = flight->second.Made;
    } else {
      flights[key] = {now, mine.get_future().share()};
    }
  }
  if (made.valid()) return made.get();
  T result = make();
  mine.set_value(result);
  std::lock_guard lock(memoMu_);
  if (auto flight = flights.find(key); flight != flights.end() && flight->second.At == now) flights.erase(flight);
  return result;
}

Result<House::MonthUnits> House::MonthReport(const std::string& month, int lookbackDays) {
  const State now = state(nullptr);
  return madeOnce(
      monthFlights_, fmt::format("{} {}", month, lookbackDays), now,
      [&]() -> std::optional<Result<MonthUnits>> {
        auto it = months_.find(month);
        if (it != months_.end() && it->second.At == now && it->second.Lookback == lookbackDays) return it->second.Units;
        return std::nullopt;
      },
      [&] { return makeMonthReport(month, lookbackDays); });
}

Result<House::MonthUnits> House::makeMonthReport(const std::string& month, int lookbackDays) {
  // Months kept at once: more than a year of paging back and forth.
  constexpr std::size_t kKept = 24;
  masterdata::MasterData md;
  const State at = state(&md);
  auto units = [&] {
    billing::Cache cache(*store_);
    return report::Build(billing::Source(cache), md, month, lookbackDays);
  }();
  // The cache held the rows of every meter: tens of megabytes in a large house.
  ReturnFreeMemory();
  if (!units) return Fail(units.error());
  auto shared = std::make_shared<const std::vector<report::Unit>>(std::move(*units));
  std::lock_guard lock(memoMu_);
  std::erase_if(months_, [&](const auto& m) { return !(m.second.At == at); });
  if (months_.size() >= kKept) months_.erase(months_.begin());
  months_[month] = {at, lookbackDays, shared};
  return MonthUnits(shared);
}

std::shared_ptr<const std::vector<billing::DetectedMeter>> House::DetectedMeters(const telegram::Day& today) {
  const State now = state(nullptr);
  {
    std::lock_guard lock(memoMu_);
    if (detected_.Meters && detected_.At == now && detected_.Today == today.String()) return detected_.Meters;
  }
  masterdata::MasterData md;
  const State at = state(&md);
  auto meters =
      std::make_shared<const std::vector<billing::DetectedMeter>>(billing::detectedMeters(store_.get(), today, md));
  std::lock_guard lock(memoMu_);
  detected_ = {at, today.String(), meters};
  return meters;
}

Result<std::shared_ptr<const House::PeriodFigures>> House::YearFigures(const billing::BillingPeriod& period,
                                                                       int lookbackDays, bool renew) {
  using Shared = Result<std::shared_ptr<const PeriodFigures>>;
  const std::string key = fmt::format("{} {} {}", period.From.String(), period.To.String(), lookbackDays);
  const State now = state(nullptr);
  return madeOnce(
      yearFlights_, key, now,
      [&]() -> std::optional<Shared> {
        auto it = years_.find(key);
        if (it == years_.end()) return std::nullopt;
        const State& at = it->second.At;
        const bool held = !renew && holds_ > 0 && at.Changes == heldChanges_ && at.Master == now.Master;
        if (at == now || held) return it->second.Figures;
        return std::nullopt;
      },
      [&] { return makeYearFigures(period, lookbackDays, key); });
}

House::ViewHold House::HoldViews() {
  std::lock_guard lock(memoMu_);
  if (holds_++ == 0) {
    const std::int64_t changes = store_->Changes();
    heldChanges_ = changes % 2 == 0 ? changes : -1;  // a figure no memo was made at
  }
  return ViewHold(*this);
}

void House::releaseViews() {
  std::lock_guard lock(memoMu_);
  --holds_;
}

Result<std::shared_ptr<const House::PeriodFigures>> House::makeYearFigures(const billing::BillingPeriod& period,
                                                                           int lookbackDays, const std::string& key) {
  // Periods kept at once: this one, the one before for the comparison, and
  // a few looked at beside them.
  constexpr std::size_t kKept = 6;
  auto made = std::make_shared<PeriodFigures>();
  const State at = state(&made->MasterData);
  billing::Cache cache(*store_);
  auto figures = billing::BuildYearFigures(cache, made->MasterData, period, lookbackDays);
  if (!figures) return Fail(figures.error());
  made->Figures = std::move(*figures);
  std::shared_ptr<const PeriodFigures> shared = std::move(made);
  std::lock_guard lock(memoMu_);
  std::erase_if(years_, [&](const auto& y) {
    return !(y.second.At == at) && !(holds_ > 0 && y.second.At.Changes == heldChanges_);
  });
  if (years_.size() >= kKept) years_.erase(years_.begin());
  years_[key] = {at, shared};
  return shared;
}

Outcome<ImportResult> House::ImportBackup(ByteView backup, const archive::Store::Watch& watch) {
  Outcome<ImportResult> out;
  auto parsed = zuvt::Parse(backup);
  if (!parsed) {
    out.Err = parsed.error();
    out.Value.Readable = false;
    return out;
  }
  const zuvt::ArchiveResult archived = zuvt::ArchiveEntries(*parsed);
  ImportResult& r = out.Value;
  r.Entries = static_cast<int>(parsed->size());
  r.Skipped = archived.Skipped;
  // One transaction: an import stands whole or not at all, and costs one
  // commit instead of one per entry.
  auto merged = store_->MergeAll(archived.Entries, watch);
  if (!merged) {
    out.Err = merged.error();
    return out;
  }
  r.New = merged->New;
  r.Conflicts = merged->Conflicts;
  return out;
}

orvanta::Status House::Close() {
  std::lock_guard lock(mu_);
  if (store_) store_->Close();
  return {};
}

orvanta::Status House::Remove() {
  if (!Demo()) return Fail("only the Testhaus can be removed");
  if (auto ok = Close(); !ok) return ok;
  std::error_code ec;
  fs::remove_all(PathOf(dir_), ec);
  if (ec) return Fail(Error(fmt::format("remove {}: {}", dir_, ec.message())));
  return {};
}

}  // namespace orvanta::house
