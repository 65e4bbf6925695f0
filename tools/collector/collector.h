#pragma once

// A stand-in for the trelvik collector: it keeps the telegrams of its
// meters, uploads them sealed to its mailbox and takes its settings from
// there. Its local web interface is still to come.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demo_house.h"
#include "orvanta/common/error.h"
#include "orvanta/mailbox/crypto.h"

namespace orvanta::tools {

struct CollectorSettings {
  std::uint32_t Version = 0;
  std::vector<std::string> AllowList;
  int ConfigPollSeconds = 300;
};

class Collector {
 public:
  // `mailboxBase` as orvanta's -mailbox option, for example http://127.0.0.1:8229/v1.
  static Result<Collector> New(std::string_view secret, std::string mailboxBase);

  // The settings stored for this collector, if any; applied when newer.
  Result<std::optional<CollectorSettings>> PollSettings();
  const CollectorSettings& Settings() const { return settings_; }

  // The backup of the meters' telegrams of the days from..to, filtered by
  // the allow list, sealed and uploaded. Gives the number of entries.
  Result<int> Upload(const std::vector<demo::DemoMeter>& meters, const telegram::Day& from,
                     const telegram::Day& to, std::uint32_t now);

  // A backup.bin as uploaded, with the status of a collector that hears
  // `meters` meters. Gives the number of entries.
  Result<int> UploadBackup(const Bytes& backup, std::size_t meters, std::uint32_t now);
  // The backup.bin of those days (no upload).
  Bytes Backup(const std::vector<demo::DemoMeter>& meters, const telegram::Day& from, const telegram::Day& to) const;

 private:
  Collector(mailbox::Keys keys, std::string base) : keys_(keys), base_(std::move(base)) {}
  mailbox::Keys keys_;
  std::string base_;
  CollectorSettings settings_;
};

}  // namespace orvanta::tools
