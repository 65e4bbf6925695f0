/*
 * Keeps the house's device list in step with the mailbox service: it fetches and imports what
 * devices uploaded, sends them sealed settings, and edits the list itself. The methods work on
 * copies of a device taken under the lock, so the lock is free again while a network call runs,
 * and write back by the device's secret. Fetch runs fetchDevice for one secret after another, and
 * fetchDevice ends by handing pending settings to pushConfig. pushConfig stores the settings
 * first, sends them second and records the sent version last, so a broken delivery can be
 * repeated.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "orvanta/common/json.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/house/house.h"

namespace orvanta::house {
namespace {

constexpr char kSettingsNotDelivered[] = " Einstellungen fürs Gerät nicht abgelegt: ";
constexpr char kDeviceGone[] = "Das Gerät gibt es nicht mehr.";

// No errors gives no value, which callers return as success. Otherwise the texts stand one per
// line, and only the first error is kept as the cause; the others survive as text alone.
std::optional<Error> Join(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (const Error& e : errors) text += (text.empty() ? "" : "\n") + e.Text();
  return Error::WithCause(text, errors.front());
}

// The ordered JSON type keeps the members in the order they are set here.
std::string SettingsDocument(const DeviceSettings& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["allow_list"] = nlohmann::ordered_json(s.AllowList);
  // Made an array up front, so that settings without rules are written as [] and not as null.
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const FilterRule& r : s.FilterRules) {
    rules.push_back({{"meter_id", r.MeterID}, {"blocked_prefixes", nlohmann::ordered_json(r.BlockedPrefixes)}});
  }
  j["filter_rules"] = rules;
  j["config_poll_seconds"] = s.ConfigPollSeconds;
  // An hour of 0 is left out, so a reader of the document sees 0 and "not set" as the same thing.
  if (s.DailyPushHour != 0) j["daily_push_hour"] = s.DailyPushHour;
  return WriteJSON(j, {0, true});
}

// The envelope head has four bytes for the time, which hold Unix seconds until early 2106.
std::uint32_t NowUnix() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

ByteView TextBytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

orvanta::Status House::updateDevice(const std::string& secret, const std::function<void(Device&)>& change) {
  // Found by its secret, not its position: devices may be added or removed
  // while a network call runs, and a device removed meanwhile is left alone.
  return Update([&](house::Config& cfg) {
    const auto it = std::find_if(cfg.Devices.begin(), cfg.Devices.end(),
                                 [&](const Device& d) { return d.Secret == secret; });
    // With no match `change` is not called and Update's own result is returned, so success does
    // not prove that a device was changed.
    if (it != cfg.Devices.end()) change(*it);
  });
}

// Returns a copy. The position counts only at this moment, so callers go on with the copy's
// secret.
std::optional<Device> House::device(std::size_t i) {
  std::lock_guard lock(mu_);
  if (i >= cfg_.Devices.size()) return std::nullopt;
  return cfg_.Devices[i];
}

Outcome<FetchState> House::Fetch(const mailbox::Client& c, Instant now, const archive::Store::Watch& watch) {
  // The secrets are collected before the first network call; a device added during the run waits
  // for the next one.
  std::vector<std::string> secrets;
  for (const Device& d : Config().Devices) secrets.push_back(d.Secret);
  std::vector<Error> errors;
  for (const std::string& secret : secrets) {
    auto one = fetchDevice(c, secret, now, watch);
    // A cancel ends the whole run and is reported alone, without the errors gathered so far. Any
    // other error is kept and the next device still gets its turn.
    if (one.Err && one.Err->Is(ErrCancelled)) return {Config().Summary(), one.Err};
    if (one.Err) errors.push_back(*one.Err);
  }
  return {Config().Summary(), Join(errors)};
}

std::optional<Device> House::deviceBySecret(const std::string& secret) {
  std::lock_guard lock(mu_);
  for (const Device& d : cfg_.Devices) {
    if (d.Secret == secret) return d;
  }
  return std::nullopt;
}

Outcome<FetchState> House::fetchDevice(const mailbox::Client& c, const std::string& secret, Instant now,
                                       const archive::Store::Watch& watch) {
  // A device removed while the fetch ran is simply not fetched.
  const std::optional<Device> device = deviceBySecret(secret);
  if (!device) return {};
  auto derived = mailbox::Derive(secret);
  // Returns before anything is stored, so the device's saved fetch state stays as it was.
  if (!derived) return {{}, derived.error()};
  const mailbox::Keys keys = *derived;
  const FetchState previous = device->Fetch;
  // Starting from the previous state keeps the ETag, times and counts whenever a step below
  // returns early; only the fields reset here belong to a single run.
  FetchState state = previous;
  state.At = now;
  state.Error.clear();
  state.Warning.clear();
  state.Waiting = false;

  // A lambda, so that each early return still reaches the shared storing code after it.
  auto steps = [&]() -> std::optional<Error> {
    auto status = c.Status(keys);
    if (!status) {
      // No mailbox yet means that the device has not uploaded anything: a state to show, not an
      // error.
      if (mailbox::IsNotFound(status.error())) {
        state.Waiting = true;
        return std::nullopt;
      }
      return status.error();
    }
    state.Reminder = status->Notify ? status->Notify->Email : "";
    auto data = c.Data(keys, previous.ETag);
    if (!data) return data.error();
    if (data->Unchanged) return std::nullopt;
    auto opened = mailbox::Open(keys.Key, data->Envelope);
    if (!opened) return Error::Wrap("Die Daten lassen sich nicht öffnen", opened.error());
    // Settings are sealed with the same key as data, so opening alone does not prove that this is
    // a data envelope.
    if (opened->Head.Kind != mailbox::KindData) {
      return Error(fmt::format("Unerwartete Art {} statt Daten.", opened->Head.Kind));
    }
    auto split = zuvt::SplitData(opened->Plain);
    if (!split) return split.error();
    auto imported = ImportBackup(split->Backup, watch);
    // Leaving before the ETag is taken over makes the next fetch ask for the same data again.
    if (imported.Err) return imported.Err;
    const std::int64_t created = opened->Head.Created;
    // Older data is imported all the same and only earns a warning, for example when 900 arrives
    // after 1000.
    if (created < previous.Created) {
      state.Warning = fmt::format("Die abgeholten Daten ({}) sind älter als die zuletzt abgeholten ({}).",
                                  formatUnix(created), formatUnix(previous.Created));
    }
    state.ETag = data->ETag;
    state.Created = created;
    state.Uploaded = Instant(std::chrono::seconds(created));
    state.Status = split->Status;
    state.Imported = imported.Value.New;
    state.Conflicts = imported.Value.Conflicts;
    state.Skipped = imported.Value.Skipped;
    return std::nullopt;
  };
  std::optional<Error> err = steps();
  // Stopped: nothing was imported, and the state stays as it was.
  if (err && err->Is(ErrCancelled)) return {previous, err};
  if (err) state.Error = err->Text();

  // Captures the state by reference, so the second call below also saves the warning added in
  // between.
  auto store = [&] {
    return updateDevice(secret, [&](Device& d) { d.Fetch = state; });
  };
  if (auto ok = store(); !ok && !err) err = ok.error();

  // Read again, because the device may have been removed or given new settings while the network
  // calls ran.
  const std::optional<Device> after = deviceBySecret(secret);
  if (!err && !state.Waiting && after && after->Pending()) {
    // A failed delivery becomes a warning only: the fetch itself succeeded, and the settings stay
    // pending.
    if (auto pushed = pushConfig(c, secret); !pushed) {
      // Trim drops the constant's leading space when there was no earlier warning.
      state.Warning = Trim(state.Warning + kSettingsNotDelivered + pushed.error().Text());
      (void)store();
    }
  }
  return {state, err};
}

orvanta::Status House::PushConfig(const mailbox::Client& c, std::size_t i,
                                  const std::function<void(DeviceSettings&)>& change) {
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  return pushConfig(c, d->Secret, change);
}

orvanta::Status House::pushConfig(const mailbox::Client& c, const std::string& secret,
                                  const std::function<void(DeviceSettings&)>& change) {
  const std::optional<Device> device = deviceBySecret(secret);
  if (!device) return Fail(kDeviceGone);
  auto keys = mailbox::Derive(secret);
  if (!keys) return Fail(keys.error());
  DeviceSettings settings = device->Settings;
  if (change) change(settings);
  // Goes above both the stored and the sent version: with 3 stored and 5 sent, the new one is 6.
  settings.Version = std::max(settings.Version, device->ConfigSent) + 1;
  const std::string document = SettingsDocument(settings);
  auto env = mailbox::SealNew(keys->Key, mailbox::KindConfig, NowUnix(), 0, TextBytes(document));
  if (!env) return Fail(env.error());
  // Stored before sending: a failed delivery leaves the settings pending,
  // and the next fetch delivers them.
  if (auto ok = updateDevice(secret, [&](Device& d) { d.Settings = settings; }); !ok) return ok;
  if (auto ok = c.PutConfig(*keys, *env); !ok) return ok;
  // Notes the version delivered by this call, not the device's current one, so newer settings
  // stored meanwhile still rank above it.
  return updateDevice(secret, [&](Device& d) { d.ConfigSent = settings.Version; });
}

// Sends each device its settings unchanged under a new version. The value is the longest Poll()
// among the devices reached: with 300 and 900 it is 900.
Outcome<int> House::RequestUpload(const mailbox::Client& c) {
  const house::Config snapshot = Config();
  Outcome<int> out;
  std::vector<Error> errors;
  for (std::size_t i = 0; i < snapshot.Devices.size(); ++i) {
    auto pushed = PushConfig(c, i);
    if (!pushed) {
      // A device without a mailbox is passed over silently; it has nothing to answer yet.
      if (!mailbox::IsNotFound(pushed.error())) errors.push_back(Error::Wrap(snapshot.DeviceName(i), pushed.error()));
      continue;
    }
    out.Value = std::max(out.Value, snapshot.Devices[i].Settings.Poll());
  }
  out.Err = Join(errors);
  return out;
}

orvanta::Status House::SetNotify(const mailbox::Client& c, std::size_t i, std::string_view rawEmail,
                                 std::string_view rawLabel) {
  const std::string email = Trim(rawEmail), label = Trim(rawLabel);
  // An empty address is allowed through and sent like any other.
  if (!email.empty() && email.find('@') == std::string::npos) {
    return Fail(fmt::format("{} ist keine Mailadresse.", Quote(email)));
  }
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  if (auto ok = c.PutNotify(mailbox::Derive(d->Secret).value(), email, label); !ok) return ok;
  // Stored only once the service has accepted it, so the local copy does not run ahead.
  return updateDevice(d->Secret, [&](Device& dev) { dev.Notify = {email, label}; });
}

orvanta::Status House::NewSecret(const mailbox::Client& c, std::size_t i) {
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  if (auto ok = c.Delete(mailbox::Derive(d->Secret).value()); !ok) return ok;
  auto secret = mailbox::NewSecret();
  if (!secret) return Fail(secret.error());
  // Looked up by the old secret, which the change then replaces. The settings stay, but what was
  // known of the old mailbox goes, including the ETag and the sent version.
  return updateDevice(d->Secret, [&](Device& dev) {
    dev.Secret = *secret;
    dev.ConfigSent = 0;
    dev.Notify = {};
    dev.Fetch = {};
  });
}

orvanta::Status House::AddDevice(std::string_view rawName) {
  auto secret = mailbox::NewSecret();
  if (!secret) return Fail(secret.error());
  return Update([&](house::Config& cfg) {
    std::string name = Trim(rawName);
    // Counted inside the update, on the list being changed: with two devices present the name
    // becomes "Gerät 3".
    if (name.empty()) name = fmt::format("Gerät {}", cfg.Devices.size() + 1);
    cfg.Devices.push_back(newDevice(std::move(name), *secret));
  });
}

orvanta::Status House::SetDeviceAddr(std::size_t i, std::string_view addr) {
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  return updateDevice(d->Secret, [&](Device& dev) { dev.Addr = Trim(addr); });
}

orvanta::Status House::RenameDevice(std::size_t i, std::string_view name) {
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  return updateDevice(d->Secret, [&](Device& dev) { dev.Name = Trim(name); });
}

orvanta::Status House::RemoveDevice(const mailbox::Client& c, std::size_t i) {
  if (i == 0) {
    return Fail("Das erste Gerät lässt sich nicht entfernen, nur tauschen: Das neue Gerät bekommt dasselbe Geheimnis.");
  }
  const std::optional<Device> d = device(i);
  if (!d) return Fail(kDeviceGone);
  // The mailbox goes first; if that fails, the device stays in the list and its secret is still
  // there for another try.
  if (auto ok = c.Delete(mailbox::Derive(d->Secret).value()); !ok) return ok;
  return Update([&](house::Config& cfg) {
    // Erased by secret, since positions may have shifted during the network call.
    std::erase_if(cfg.Devices, [&](const Device& dev) { return dev.Secret == d->Secret; });
  });
}

}  // namespace orvanta::house
