#pragma once

// The mailboxes in a folder: one folder per mailbox with its token, its
// envelopes and their descriptions, its reminder and its pages. Every file
// is written beside its target and renamed, and one lock orders all
// operations, so it serves one process; the whole service's and each
// mailbox's counts are kept in memory, counted from the folder at start.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients.h"
#include "store.h"

namespace orvanta::tools {

class FileStore : public MailboxStore {
 public:
  FileStore(std::filesystem::path dir, const Quotas& quotas);

  Stored Status(std::string_view id, std::string_view token, MailboxState& state) override;
  Fetched GetEnvelope(std::string_view id, std::string_view token, std::string_view slot,
                      std::string_view ifNoneMatch) override;
  Stored PutEnvelope(std::string_view id, std::string_view token, const Upload& upload) override;
  Stored SetReminder(std::string_view id, std::string_view token, const std::optional<Reminder>& reminder) override;
  Stored PutPage(std::string_view id, std::string_view token, std::string_view page, std::string_view body) override;
  Stored DeletePage(std::string_view id, std::string_view token, std::string_view page) override;
  Stored DeleteMailbox(std::string_view id, std::string_view token) override;
  Fetched GetPage(std::string_view id, std::string_view page) override;

  // A mailbox's pages, and the bytes of its envelopes and pages.
  struct Usage {
    int Pages = 0;
    std::uint64_t Bytes = 0;
  };
  static Usage UsageOf(const std::filesystem::path& box);
  // The mailboxes' folders in `dir`.
  static std::vector<std::filesystem::path> Mailboxes(const std::filesystem::path& dir);
  // All that the mailbox of folder `box` holds; the folder is only read.
  static MailboxCopy ReadMailbox(const std::filesystem::path& box);

 private:
  // Done when the token opens the mailbox's folder; under mu_.
  Outcome open(std::string_view id, std::string_view token) const;
  std::filesystem::path boxOf(std::string_view id) const { return dir_ / std::string(id); }
  Outcome countChange(std::string_view id);
  Outcome fitsInBox(std::string_view id, const std::filesystem::path& replaced, std::size_t size, bool newPage);
  // What the mailbox holds, counted from its folder the first time.
  Usage& usageOf(std::string_view id);
  Outcome fitsInService(const std::filesystem::path& replaced, std::size_t size, bool newBox) const;

  std::filesystem::path dir_;
  Quotas quotas_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, int>, std::less<>> changes_;  // id → (day, count), today's only
  std::string countedDay_;
  std::uint64_t boxes_ = 0;
  std::uint64_t bytes_ = 0;
  // Each mailbox's counts, kept as the operations change them: counting a
  // folder of a thousand pages on every upload made providing a large
  // house wait on the service.
  std::map<std::string, Usage, std::less<>> usage_;
  ClientLimits creations_;
};

}  // namespace orvanta::tools
