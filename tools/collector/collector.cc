/*
 * Turns simulated meter telegrams into a sealed upload for a mailbox, and reads sealed settings
 * back from the same mailbox. The keys derived once in New address, authenticate and encrypt both
 * directions. PollSettings updates settings_, whose allow list filters Backup and whose version
 * and list are echoed in the upload's status, so a poll before an upload makes both current.
 * Upload is Backup followed by UploadBackup, which also accepts a backup made elsewhere.
 */
#include "collector.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvanta/common/rfc3339.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::tools {
namespace {

struct Address {
  std::string hostPort;  // scheme://host:port
  std::string prefix;    // path before /mailbox
};

Address Split(const std::string& base) {
  const auto scheme = base.find("://");
  const auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return {base, ""};
  std::string prefix = base.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return {base.substr(0, slash), prefix};
}

httplib::Headers Auth(const mailbox::Keys& keys) { return {{"Authorization", "Bearer " + keys.TokenHex()}}; }

}  // namespace

Result<Collector> Collector::New(std::string_view secret, std::string mailboxBase) {
  auto keys = mailbox::Derive(secret);
  if (!keys) return Fail(keys.error());
  return Collector(*keys, std::move(mailboxBase));
}

Result<std::optional<CollectorSettings>> Collector::PollSettings() {
  const Address a = Split(base_);
  httplib::Client http(a.hostPort);
  auto res = http.Get(a.prefix + "/mailbox/" + keys_.IDHex() + "/config", Auth(keys_));
  if (!res) return Fail("mailbox not reachable");
  // Nothing stored is a normal answer, not a failure: the caller gets an empty optional and
  // settings_ stays as it was.
  if (res->status == 404) return std::nullopt;
  if (res->status != 200) return Fail("mailbox answered " + std::to_string(res->status));
  auto opened = mailbox::Open(keys_.Key, ByteView(reinterpret_cast<const std::uint8_t*>(res->body.data()), res->body.size()));
  if (!opened) return Fail(opened.error());
  // Uploads are sealed with the same key, so opening an envelope does not yet prove that it holds
  // settings.
  if (opened->Head.Kind != mailbox::KindConfig) return Fail("settings envelope of another kind");
  // With exceptions off, malformed JSON gives a discarded value, which the object check below also
  // rejects.
  const auto doc = nlohmann::json::parse(opened->Plain.begin(), opened->Plain.end(), nullptr, false);
  if (!doc.is_object()) return Fail("settings are not a JSON object");
  CollectorSettings s;
  s.Version = doc.value("version", 0u);
  s.AllowList = doc.value("allow_list", std::vector<std::string>{});
  s.ConfigPollSeconds = doc.value("config_poll_seconds", 300);
  // Only a strictly higher version replaces the settings in use, yet the fetched ones are returned
  // either way. A document without a version counts as 0 and is never applied.
  if (s.Version > settings_.Version) settings_ = s;
  return s;
}

Bytes Collector::Backup(const std::vector<demo::DemoMeter>& meters, const telegram::Day& from,
                        const telegram::Day& to) const {
  std::vector<testsupport::BackupEntry> entries;
  for (const demo::DemoMeter& m : meters) {
    const auto& allow = settings_.AllowList;
    if (!allow.empty() && std::find(allow.begin(), allow.end(), m.Meter.Number) == allow.end()) continue;
    const telegram::Day first = m.Meter.InstalledAt.Empty() ? telegram::ParseDay("2024-09-01").value() : m.Meter.InstalledAt;
    // The walk starts at installation rather than at `from`, because registers accumulate day by
    // day; starting later would give lower readings.
    demo::MeterWalk walk(m, first);
    for (;;) {
      const demo::Registers r = walk.Next();
      const telegram::Day day = walk.Day();
      // Both limits are inclusive: the removal day and `to` itself can still yield a telegram.
      if (m.Meter.RemovedAt && m.Meter.RemovedAt->Before(day)) break;
      if (to.Before(day)) break;
      if (!day.Before(from) && demo::Received(m, day)) {
        const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                            demo::ReceptionTime(m, day).time_since_epoch())
                            .count();
        // The signal value runs from -60 down to -82; a register of 45 leaves 22 and gives -82.
        entries.push_back({static_cast<std::uint32_t>(at), static_cast<std::int16_t>(-60 - r.Current % 23),
                           demo::TelegramFor(m, day, r)});
      }
    }
  }
  // Entries were gathered meter by meter, so they are put into order of reception across all
  // meters.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ReceivedAt < b.ReceivedAt; });
  return testsupport::BuildBackup(entries);
}

Result<int> Collector::Upload(const std::vector<demo::DemoMeter>& meters, const telegram::Day& from,
                              const telegram::Day& to, std::uint32_t now) {
  return UploadBackup(Backup(meters, from, to), meters.size(), now);
}

Result<int> Collector::UploadBackup(const Bytes& backup, std::size_t meters, std::uint32_t now) {
  // The entry count sits low byte first at offsets 6 and 7, so 0x2C 0x01 means 300. The backup
  // must therefore have at least eight bytes.
  const int count = backup[6] | backup[7] << 8;
  nlohmann::ordered_json status;
  status["created"] = FormatRFC3339(Instant(std::chrono::seconds(now)), cctz::utc_time_zone());
  status["version"] = "orvanta-collector 1";
  status["mac"] = "02:00:00:00:00:01";
  status["uptime"] = 3600;
  status["rssi"] = -58;
  status["meters"] = meters;
  status["listed"] = settings_.AllowList.size();
  status["rxBuffer"] = 0;
  status["dropped"] = 0;
  status["settings"] = settings_.Version;
  status["allow_list"] = settings_.AllowList;
  const Bytes plain = testsupport::BuildUpload(status.dump(), backup);
  auto env = mailbox::SealNew(keys_.Key, mailbox::KindData, now, static_cast<std::uint16_t>(meters), plain);
  if (!env) return Fail(env.error());
  const Address a = Split(base_);
  httplib::Client http(a.hostPort);
  auto res = http.Put(a.prefix + "/mailbox/" + keys_.IDHex() + "/data", Auth(keys_),
                      std::string(env->begin(), env->end()), "application/octet-stream");
  if (!res) return Fail("mailbox not reachable");
  if (res->status / 100 != 2) return Fail("mailbox answered " + std::to_string(res->status));
  return count;
}

}  // namespace orvanta::tools
