/*
 * Brings archive entries in from a database or JSON file, writes entries out as JSON and reads the
 * marker of the last backup. An import goes by content, not by file name: the leading bytes pick a
 * reader, the reader gives a list of entries, and the store takes that list as one batch. Trouble
 * is kept on two levels: what spoils the whole file or batch comes back as the error, while single
 * bad or conflicting entries are gathered as issues in the report. The JSON decoders throw on a
 * wrong type, so they need a caller that catches and turns this into an error.
 */
#include "orvanta/common/file.h"
#include "orvanta/archive/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orvanta/common/json.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/rfc3339.h"

namespace orvanta::archive {
namespace {

constexpr char kSQLiteMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes

enum class FileForm { Database, JSON, Unknown };

// Looks at no more than the bytes given: blanks and a UTF-8 byte order mark are stepped over, and
// the first other byte decides. A mark, a line feed and "[" move i from 0 to 3 to 4 and give JSON;
// an empty head, or one of blanks alone, gives Unknown.
FileForm Recognise(std::string_view head) {
  if (head.size() == 16 && head == std::string_view(kSQLiteMagic, 16)) return FileForm::Database;
  for (std::size_t i = 0; i < head.size();) {
    const char c = head[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (head.substr(i, 3) == "\xEF\xBB\xBF") {
      i += 3;
    } else {
      return c == '[' ? FileForm::JSON : FileForm::Unknown;
    }
  }
  return FileForm::Unknown;
}

Result<std::vector<Entry>> entriesFromDatabase(const std::string& path) { return ReadArchiveFile(path); }

// A missing member and a null one both give the empty text; another type throws.
std::string TextMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{} is not a text", key));
  return it->get<std::string>();
}

// One element of the array; a wrong type fails the whole file, as any
// strict decoder would, while missing members stay empty.
struct RawEntry {
  std::string meter, day, raw;
  Instant at = kZeroInstant;
  int rssi = 0;
};

RawEntry DecodeElement(const nlohmann::json& el) {
  RawEntry e;
  // A null element becomes an empty entry, which entriesFromJSON then reports as an issue instead
  // of refusing the file.
  if (el.is_null()) return e;
  if (!el.is_object()) throw std::invalid_argument("an entry is not a JSON object");
  e.meter = TextMember(el, "meter_id");
  e.day = TextMember(el, "day");
  e.raw = TextMember(el, "raw_hex");
  if (auto at = TextMember(el, "received_at"); !at.empty()) {
    auto parsed = ParseRFC3339(at);
    if (!parsed) throw std::invalid_argument(parsed.error().Text());
    e.at = *parsed;
  }
  if (auto it = el.find("rssi"); it != el.end() && !it->is_null()) {
    // -71 passes, -71.5 and "-71" do not.
    if (!it->is_number_integer()) throw std::invalid_argument("rssi is not a whole number");
    e.rssi = it->get<int>();
  }
  return e;
}

Result<std::vector<Entry>> entriesFromJSON(const std::string& path, MigrationReport& report) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) return Fail(Error(std::strerror(errno)));
  char bom[3] = {};
  in.read(bom, 3);
  if (!(in.gcount() == 3 && std::string_view(bom, 3) == "\xEF\xBB\xBF")) {
    // A file shorter than three bytes, such as "[]", leaves the stream failed, and seekg does
    // nothing on a failed stream; hence clear comes first.
    in.clear();
    in.seekg(0);
  }
  std::vector<RawEntry> raw;
  try {
    nlohmann::json doc;
    in >> doc;  // one value; whatever follows it is not read
    if (!doc.is_array() && !doc.is_null()) throw std::invalid_argument("not a list of entries");
    if (doc.is_array()) {
      for (const auto& el : doc) raw.push_back(DecodeElement(el));
    }
  } catch (const std::exception& e) {
    return Fail(Error::WithCause(fmt::format("{}: {}", ErrUnknownFormat.Text(), e.what()), ErrUnknownFormat));
  }
  std::vector<Entry> entries;
  for (RawEntry& r : raw) {
    auto day = telegram::ParseDay(r.day);
    // HexDecode serves as a check here; the entry keeps the hex text as it was read.
    if (r.meter.empty() || !day || r.raw.empty() || !HexDecode(r.raw)) {
      report.Issues.push_back({fmt::format("meter {}, day {}", Quote(r.meter), Quote(r.day)),
                               Error("archive: incomplete or malformed entry")});
      continue;
    }
    entries.push_back({std::move(r.meter), *day, r.at, r.rssi, std::move(r.raw)});
  }
  return entries;
}

}  // namespace

Result<MigrationReport> ImportFile(Store& dest, const std::string& sourcePath, const Store::Watch& watch) {
  MigrationReport report;
  auto wrap = [&](const Error& e) { return Error::Wrap(fmt::format("reading {}", sourcePath), e); };
  std::ifstream in(PathOf(sourcePath), std::ios::binary);
  if (!in) return Fail(wrap(Error(std::strerror(errno))));
  char head[16];
  in.read(head, sizeof head);
  // A file under 16 bytes sets the fail bit but not the bad bit, so it goes on with the gcount()
  // bytes that were read.
  if (in.bad()) return Fail(wrap(Error(std::strerror(errno))));
  const FileForm form = Recognise(std::string_view(head, static_cast<std::size_t>(in.gcount())));
  in.close();

  Result<std::vector<Entry>> entries = Fail(ErrUnknownFormat);
  switch (form) {
    case FileForm::Database: entries = entriesFromDatabase(sourcePath); break;
    case FileForm::JSON: entries = entriesFromJSON(sourcePath, report); break;
    case FileForm::Unknown: return Fail(ErrUnknownFormat);
  }
  if (!entries) return Fail(wrap(entries.error()));

  report.FilesProcessed = 1;
  // Nothing of a failed batch is stored: that is the import's failure, not
  // one issue per entry beside a report that looks like success.
  auto outcomes = dest.InsertHistoricalAll(*entries, watch);
  // Tested before the wrapping below, so a stopped import returns plain ErrCancelled without the
  // path.
  if (!outcomes && outcomes.error().Is(ErrCancelled)) return Fail(ErrCancelled);
  if (!outcomes) return Fail(Error::Wrap(fmt::format("importing {}", sourcePath), outcomes.error()));
  // Outcomes stand in the order of the entries, so one index serves both. Of three entries with
  // the outcomes true, false and an error, one counts as inserted, one as unchanged and one
  // becomes an issue, beside those the JSON reader may have added.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Result<bool>& outcome = (*outcomes)[i];
    if (!outcome) {
      const Entry& e = (*entries)[i];
      report.Issues.push_back({fmt::format("meter {}, day {}", e.MeterID, e.Day.String()), outcome.error()});
    } else if (*outcome) {
      ++report.EntriesInserted;
    } else {
      ++report.EntriesUnchanged;
    }
  }
  return report;
}

void WriteJSON(std::ostream& out, std::span<const Entry> entries) {
  // The ordered form keeps the members in the order written here; the plain json type would sort
  // them by name. The names are those DecodeElement reads.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const Entry& e : entries) {
    doc.push_back({{"meter_id", e.MeterID},
                   {"day", e.Day.String()},
                   {"received_at", FormatRFC3339(e.ReceivedAt, telegram::Local())},
                   {"rssi", e.RSSI},
                   {"raw_hex", e.RawHex}});
  }
  // The qualifier is needed: inside this namespace the bare name finds the function being defined.
  out << orvanta::WriteJSON(doc) << '\n';
}

Result<std::optional<LastBackupInfo>> LastBackup(const std::string& masterDataPath) {
  const auto path = PathOf(masterDataPath).parent_path() / "last-backup.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Having no marker is a normal answer, not an error; a marker that exists but cannot be opened
    // or parsed is one.
    if (errno == ENOENT) return std::nullopt;
    return Fail(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(in);
    // Without "At" the time stays kZeroInstant, and without "Dest" the destination stays empty;
    // neither fails the call.
    LastBackupInfo info{kZeroInstant, {}};
    if (!doc.is_object()) throw std::invalid_argument("the marker is not a JSON object");
    if (auto at = TextMember(doc, "At"); !at.empty()) {
      auto parsed = ParseRFC3339(at);
      if (!parsed) return Fail(parsed.error());
      info.At = *parsed;
    }
    info.Dest = TextMember(doc, "Dest");
    return info;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace orvanta::archive
