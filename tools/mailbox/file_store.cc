// The folder store: today's layout of `orvanta-mailbox --dir`, unchanged,
// so that a folder written by an earlier version serves on.

#include "file_store.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvanta/common/file.h"

namespace orvanta::tools {
namespace fs = std::filesystem;
namespace {

// A file that is missing or unreadable reads as empty, so callers that must tell the two from an
// empty file test for existence first.
std::string ReadFile(const fs::path& path) { return ReadWholeFile(path.string()).value_or(""); }

// Beside the target first, flushed, then renamed: a reader or a crash never
// leaves half a file. False when any step failed; the old file then stays.
bool WriteFile(const fs::path& path, std::string_view content) {
  return WriteFileAtomic(path.string(), content).has_value();
}

// A missing file gives null and a malformed one a discarded value, without an exception. Neither
// is an object, so is_object() is the one test the callers need.
nlohmann::ordered_json ReadJSON(const fs::path& path) {
  if (!fs::exists(path)) return nullptr;
  return nlohmann::ordered_json::parse(ReadFile(path), nullptr, false);
}

// A missing file counts as 0 bytes. The quota sums rely on this: a new file then simply replaces
// nothing.
std::uint64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::optional<StoredEnvelope> ReadDescription(const fs::path& path) {
  const auto doc = ReadJSON(path);
  // Without a usable description the envelope is shown as absent, even if its .bin file is there.
  if (!doc.is_object()) return std::nullopt;
  StoredEnvelope e;
  e.At = doc.value("at", "");
  e.Size = doc.value("size", std::uint64_t{0});
  e.Created = doc.value("created", "");
  e.Meters = doc.value("meters", std::uint64_t{0});
  e.ETag = doc.value("etag", "");
  return e;
}

// The page's name is the file's stem, which is how ReadMailbox gets it back.
fs::path PageFile(const fs::path& box, std::string_view page) { return box / "pages" / (std::string(page) + ".bin"); }

// What the status shows of a mailbox's folder.
MailboxState ReadState(const fs::path& box) {
  MailboxState state;
  const auto meta = ReadJSON(box / "meta.json");
  state.Mac = meta.is_object() ? meta.value("mac", "") : "";
  state.Created = meta.is_object() ? meta.value("created", "") : "";
  state.Data = ReadDescription(box / "data.json");
  state.Config = ReadDescription(box / "config.json");
  const auto notify = ReadJSON(box / "notify.json");
  if (notify.is_object()) state.Notify = Reminder{notify.value("email", ""), notify.value("label", "")};
  return state;
}

std::optional<std::string> ReadIfThere(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return ReadFile(path);
}

}  // namespace

// Of creations_ only NewBox is used, so the request rate and burst of 1 given here have no effect.
// Creating the folder throws when it fails, so no store comes to be without one.
FileStore::FileStore(fs::path dir, const Quotas& quotas)
    : dir_(std::move(dir)), quotas_(quotas), creations_(1, 1, quotas.NewBoxesPerHour) {
  fs::create_directories(dir_);
  // The totals start from what is on disk; afterwards the operations adjust them without walking
  // the folders again.
  for (const fs::path& box : Mailboxes(dir_)) {
    ++boxes_;
    const Usage usage = UsageOf(box);
    bytes_ += usage.Bytes;
    usage_[box.filename().string()] = usage;
  }
}

// Callers hold mu_. The reference stays valid while other mailboxes are added, since a map does
// not move its elements, but not beyond the erase in DeleteMailbox.
FileStore::Usage& FileStore::usageOf(std::string_view id) {
  auto it = usage_.find(id);
  if (it == usage_.end()) it = usage_.emplace(std::string(id), UsageOf(boxOf(id))).first;
  return it->second;
}

// An unreadable or missing `dir` gives an empty list, and an error on the way ends the walk with
// what was found so far.
std::vector<fs::path> FileStore::Mailboxes(const fs::path& dir) {
  std::vector<fs::path> boxes;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The token is written last: without it there is no mailbox.
    if (fs::exists(it->path() / "token")) boxes.push_back(it->path());
  }
  return boxes;
}

// Static and without the lock: several files are read one after the other, so a write in between
// could mix old and new content.
MailboxCopy FileStore::ReadMailbox(const fs::path& box) {
  MailboxCopy copy{box.filename().string(), ReadFile(box / "token"), ReadState(box),
                   ReadIfThere(box / "data.bin"), ReadIfThere(box / "config.bin"), {}};
  std::error_code ec;
  // A mailbox that never had a page has no such folder; the error then ends the loop at once and
  // the list stays empty.
  for (fs::directory_iterator it(box / "pages", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".bin") copy.Pages.emplace_back(it->path().stem().string(), ReadFile(it->path()));
  }
  return copy;
}

FileStore::Usage FileStore::UsageOf(const fs::path& box) {
  // Token, descriptions, meta.json and reminder are left out: only envelopes and pages count
  // towards the quotas.
  Usage usage{0, SizeOf(box / "data.bin") + SizeOf(box / "config.bin")};
  std::error_code ec;
  for (fs::directory_iterator it(box / "pages", ec), end; !ec && it != end; it.increment(ec)) {
    ++usage.Pages;
    usage.Bytes += SizeOf(it->path());
  }
  return usage;
}

// Every operation but GetPage and the first upload comes through here before it touches the
// mailbox. The token is read from disk each time, so there is no cached copy to keep in step.
Outcome FileStore::open(std::string_view id, std::string_view token) const {
  const std::string stored = ReadFile(boxOf(id) / "token");
  if (stored.empty()) return Outcome::NoMailbox;
  // sodium_memcmp takes the same time wherever the bytes differ, but needs two buffers of equal
  // length, hence the size test before it.
  if (token.size() != stored.size() || sodium_memcmp(token.data(), stored.data(), stored.size()) != 0) {
    return Outcome::WrongToken;
  }
  return Outcome::Done;
}

// Called after the other checks and before the write: a change refused for its size costs nothing,
// while one whose write then fails has been counted.
Outcome FileStore::countChange(std::string_view id) {
  if (quotas_.DailyChanges <= 0) return Outcome::Done;
  const std::string today = StoredAt().substr(0, 10);
  // Counts of days gone by say nothing any more.
  if (countedDay_ != today) {
    // The map would otherwise keep an entry for each mailbox ever changed. This runs once per day,
    // at the first change that finds a new date.
    std::erase_if(changes_, [&](const auto& entry) { return entry.second.first != today; });
    countedDay_ = today;
  }
  // A mailbox without a change today gets an entry with an empty day and a count of 0. The entry
  // is updated only when the change is allowed.
  auto& [day, count] = changes_[std::string(id)];
  const auto changes = ChangesWithThis(quotas_, day, count, today);
  if (!changes) return Outcome::TooManyChanges;
  day = today;
  count = *changes;
  return Outcome::Done;
}

// The size of the file to be replaced goes along, so that an upload over old content can be
// weighed by its difference: with 1000 bytes in use, 500 over 300 make 1200, not 1500.
Outcome FileStore::fitsInService(const fs::path& replaced, std::size_t size, bool newBox) const {
  return FitsInService(quotas_, boxes_, bytes_, SizeOf(replaced), size, newBox);
}

// Not const, because usageOf may have to add the mailbox's entry.
Outcome FileStore::fitsInBox(std::string_view id, const fs::path& replaced, std::size_t size, bool newPage) {
  const Usage& usage = usageOf(id);
  return FitsInMailbox(quotas_, usage.Pages, usage.Bytes, SizeOf(replaced), size, newPage);
}

Stored FileStore::Status(std::string_view id, std::string_view token, MailboxState& state) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  state = ReadState(boxOf(id));
  return {};
}

Fetched FileStore::GetEnvelope(std::string_view id, std::string_view token, std::string_view slot,
                               std::string_view ifNoneMatch) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  const fs::path blob = boxOf(id) / (std::string(slot) + ".bin");
  if (!fs::exists(blob)) return {Outcome::NothingStored};
  // The tag is taken from the stored bytes themselves: it cannot disagree
  // with them, whatever a crash left of the description beside them.
  Fetched got{Outcome::Done, ReadFile(blob), ""};
  got.ETag = ETagOf(got.Body);
  // The body is dropped but the tag stays, so the answer can still name the current version.
  if (got.ETag == ifNoneMatch) {
    got.What = Outcome::NotModified;
    got.Body.clear();
  }
  return got;
}

// The first upload creates the mailbox, later ones replace an envelope. All checks come before the
// first write, so a refusal leaves the folder as it was.
Stored FileStore::PutEnvelope(std::string_view id, std::string_view token, const Upload& upload) {
  std::lock_guard lock(mu_);
  const fs::path box = boxOf(id);
  const fs::path blob = box / (std::string(upload.Slot) + ".bin");
  // The token file decides, not the folder: what an interrupted first upload left behind still
  // counts as no mailbox.
  const bool exists = fs::exists(box / "token");
  // Only a data envelope can found a mailbox; settings need one that is there already.
  if (!exists && upload.Slot != "data") return {Outcome::NoMailbox};
  if (exists) {
    if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
    if (const Outcome o = fitsInBox(id, blob, upload.Body.size(), false); o != Outcome::Done) return {o};
  } else if (!IsNewToken(token)) {
    // The token's form is tested before the hourly limit is asked, so an unsuitable token uses up
    // none of the client's new mailboxes.
    return {Outcome::TokenNeeded};
  } else if (const auto wait = creations_.NewBox(std::string(upload.Client), ClientLimits::Clock::now())) {
    return {Outcome::TooManyNewBoxes, *wait};
  }
  if (const Outcome o = fitsInService(blob, upload.Body.size(), !exists); o != Outcome::Done) return {o};
  if (const Outcome o = countChange(id); o != Outcome::Done) return {o};
  // Must be read before the write, which replaces the file and with it the old size.
  const std::uint64_t before = SizeOf(blob);
  std::error_code ec;
  fs::create_directories(box, ec);
  const auto description = nlohmann::ordered_json{{"at", StoredAt()},
                                                  {"size", upload.Body.size()},
                                                  {"created", upload.Created},
                                                  {"meters", upload.Meters},
                                                  {"etag", ETagOf(upload.Body)}};
  bool written = WriteFile(blob, upload.Body) &&
                 WriteFile(box / (std::string(upload.Slot) + ".json"), description.dump());
  if (written && !exists) {
    // The token last: until it is there, the mailbox does not exist.
    written = WriteFile(box / "meta.json", nlohmann::ordered_json{{"mac", upload.Mac}, {"created", StoredAt()}}.dump()) &&
              WriteFile(box / "token", token);
    // If meta.json or the token cannot be written, the new folder is removed whole, so that no
    // content stays under an id nobody can open.
    if (!written) fs::remove_all(box, ec);
  }
  if (!written) return {Outcome::CannotStore};
  // The old size is capped at the total before it is subtracted: the counts are unsigned, and
  // going below zero would wrap to a huge number.
  bytes_ = bytes_ - std::min(bytes_, before) + upload.Body.size();
  Usage& usage = usageOf(id);
  usage.Bytes = usage.Bytes - std::min(usage.Bytes, before) + upload.Body.size();
  if (!exists) ++boxes_;
  return {exists ? Outcome::Done : Outcome::Created};
}

// An empty `reminder` deletes the stored one. Either way the call counts as a change of the day,
// but the reminder's bytes do not enter the quotas.
Stored FileStore::SetReminder(std::string_view id, std::string_view token, const std::optional<Reminder>& reminder) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  if (const Outcome o = countChange(id); o != Outcome::Done) return {o};
  const fs::path file = boxOf(id) / "notify.json";
  if (!reminder) {
    std::error_code ec;
    fs::remove(file, ec);
    // Removing a file that is not there sets no error, so deleting a reminder twice succeeds both
    // times.
    return {ec ? Outcome::CannotStore : Outcome::Done};
  }
  const auto doc = nlohmann::ordered_json{{"email", reminder->Email}, {"label", reminder->Label}};
  return {WriteFile(file, doc.dump()) ? Outcome::Done : Outcome::CannotStore};
}

Stored FileStore::PutPage(std::string_view id, std::string_view token, std::string_view page, std::string_view body) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  const fs::path box = boxOf(id);
  const fs::path file = PageFile(box, page);
  // Asked before the write, since afterwards the file exists in either case. It decides whether
  // the page count grows.
  const bool newPage = !fs::exists(file);
  if (const Outcome o = fitsInBox(id, file, body.size(), newPage); o != Outcome::Done) return {o};
  if (const Outcome o = fitsInService(file, body.size(), false); o != Outcome::Done) return {o};
  if (const Outcome o = countChange(id); o != Outcome::Done) return {o};
  const std::uint64_t before = SizeOf(file);
  std::error_code ec;
  fs::create_directories(box / "pages", ec);
  if (ec || !WriteFile(file, body)) return {Outcome::CannotStore};
  bytes_ = bytes_ - std::min(bytes_, before) + body.size();
  // fitsInBox above has already loaded this entry, before the file was written. Were it first
  // counted here, the new page would already be in it and be added a second time.
  Usage& usage = usageOf(id);
  usage.Bytes = usage.Bytes - std::min(usage.Bytes, before) + body.size();
  if (newPage) ++usage.Pages;
  return {};
}

Stored FileStore::DeletePage(std::string_view id, std::string_view token, std::string_view page) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  const fs::path file = PageFile(boxOf(id), page);
  if (!fs::exists(file)) return {Outcome::NothingStored};
  // A deletion counts as a change too, but asking for a page that is not there does not.
  if (const Outcome o = countChange(id); o != Outcome::Done) return {o};
  const std::uint64_t size = SizeOf(file);
  std::error_code ec;
  if (!fs::remove(file, ec)) return {Outcome::CannotStore};
  bytes_ -= std::min(bytes_, size);
  Usage& usage = usageOf(id);
  usage.Bytes -= std::min(usage.Bytes, size);
  usage.Pages = std::max(0, usage.Pages - 1);
  return {};
}

// Takes no change from the daily limit, so a mailbox can be deleted even when its changes for the
// day are used up.
Stored FileStore::DeleteMailbox(std::string_view id, std::string_view token) {
  std::lock_guard lock(mu_);
  if (const Outcome o = open(id, token); o != Outcome::Done) return {o};
  const fs::path box = boxOf(id);
  // Must be read before the removal, while the folder can still be counted.
  const std::uint64_t size = usageOf(id).Bytes;
  std::error_code ec;
  fs::remove_all(box, ec);
  // Whatever the removal left is counted again the next time.
  usage_.erase(usage_.find(id));
  // As long as the token is there the mailbox exists, so the removal has failed and the service's
  // totals stay.
  if (fs::exists(box / "token")) return {Outcome::CannotStore};
  bytes_ -= std::min(bytes_, size);
  boxes_ -= std::min<std::uint64_t>(boxes_, 1);
  return {};
}

// The one read without a token: mailbox id and page name are enough. The tag stays empty.
Fetched FileStore::GetPage(std::string_view id, std::string_view page) {
  std::lock_guard lock(mu_);
  const fs::path file = PageFile(boxOf(id), page);
  if (!fs::exists(file)) return {Outcome::NothingStored};
  return {Outcome::Done, ReadFile(file), ""};
}

}  // namespace orvanta::tools
