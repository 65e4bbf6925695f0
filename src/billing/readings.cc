/*
 * Turns archived telegrams into the values billing works with: the reading for a day, the value
 * frozen at a billing date, whether a device reports an error, and its identity. An entry goes
 * from hex to bytes, to a parsed frame, to decrypted records held in an Opened, and the extractors
 * work on that. The searches over days take a Source and go through its Cache when there is one,
 * otherwise straight to the store. The cache keeps rows by window, decoded results by entry and
 * key, one master data index, and month slots that another cache can adopt.
 */
#include <fmt/format.h>

#include <climits>
#include <memory>
#include <set>

#include "orvanta/billing/readings.h"
#include "orvanta/common/strings.h"
#include "orvanta/crypto/telegram.h"

namespace orvanta::billing {
namespace {

// Used when the caller passes zero or a negative window. The look-back counts the days before the
// target, so together with the target itself six days are tried.
constexpr int kDefaultLookback = 5;
constexpr int kDefaultLookahead = 45;

// Puts the cause's text into the message but passes errUndecodable as the cause, because
// FirstReadable tests for it with Is to skip a day instead of ending the search.
Error Undecodable(const Error& cause) {
  return Error::WithCause(errUndecodable.Text() + ": " + cause.Text(), errUndecodable);
}

// The telegram of an entry, parsed and decrypted with the key (the
// outcome tells whether it can be read). Not copyable: the frame views `raw`.
struct Opened {
  // Has to be filled before the frame is parsed from it. It stays empty in deviceIdentity, where
  // the frame views the caller's bytes, so IdentityOf must not depend on it.
  Bytes raw;
  telegram::Frame frame;
  crypto::DecryptResult decrypted;
  // The data records of the decrypted payload, read once (empty when the
  // telegram cannot be read under the key).
  decode::Records records;

  Opened() = default;
  // Deleting the copy constructor also leaves the type without a move constructor, which is why
  // OpenBytes hands it out in a unique_ptr.
  Opened(const Opened&) = delete;
  bool Evaluable() const { return crypto::Evaluable(decrypted.Outcome); }
};

// Needs o.frame to be set. The records are decoded here once, so that the value, error and
// identity checks share them.
void Decrypt(Opened& o, const masterdata::AESKey& key) {
  o.decrypted = crypto::Decrypt(o.frame, key);
  if (o.Evaluable()) o.records = decode::Standard(o.frame.CI, o.decrypted.Payload);
}

// Moves the bytes into the heap object first and parses them there, so that the frame views the
// buffer that lives as long as it does. A parse failure does not go through Undecodable, unlike
// the decoding failures in ValueOf.
Result<std::unique_ptr<Opened>> OpenBytes(Bytes raw, const masterdata::AESKey& key) {
  auto opened = std::make_unique<Opened>();
  opened->raw = std::move(raw);
  auto frame = telegram::ParseWMBus(opened->raw);
  if (!frame) return Fail(Error::Wrap("invalid archived telegram", frame.error()));
  opened->frame = *frame;
  Decrypt(*opened, key);
  return opened;
}

Result<std::unique_ptr<Opened>> Open(const archive::Entry& entry, const masterdata::AESKey& key) {
  auto raw = HexDecode(entry.RawHex);
  if (!raw) return Fail(Error::Wrap("invalid archived hex", Error(HexComplaint(entry.RawHex).value_or("encoding/hex"))));
  return OpenBytes(std::move(*raw), key);
}

std::string Code(const telegram::Frame& frame) { return telegram::Manufacturer(frame.Identity().M); }

// Zero-padded like Day::String(), so that FindBillingReset can compare dates as text: 2024-02-28
// sorts before 2024-02-29.
std::string DateText(const decode::Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.Year, d.Month, d.Day); }

}  // namespace

namespace {

// A payload without standard records goes to the manufacturer decoder alone. Standard records are
// asked for the current value first and for a manufacturer record second. The first hit wins, and
// an error from a lookup ends the attempt as undecodable.
Result<std::optional<decode::Reading>> ValueOf(const Opened& o) {
  // A telegram under a wrong or missing key gives nothing, not an error.
  if (!o.Evaluable()) return std::nullopt;
  const ByteView payload = o.decrypted.Payload;
  const decode::Records& records = o.records;
  if (!records.Standard) {
    decode::ManufacturerValue v = decode::ManufacturerSpecific(Code(o.frame), payload);
    if (v.Err) return Fail(Undecodable(*v.Err));
    if (v.Found) return v.Reading;
    return std::nullopt;
  }
  decode::Value current = decode::CurrentValue(records.List);
  if (current.Err) return Fail(Undecodable(*current.Err));
  if (current.Found) return current.Reading;
  decode::ManufacturerValue v = decode::ManufacturerRecordValue(Code(o.frame), records.List);
  if (v.Err) return Fail(Undecodable(*v.Err));
  if (v.Found) return v.Reading;
  // Checked last on purpose: a record list that broke off part way still gives its value if one of
  // the two lookups found it.
  if (records.Err) return Fail(Undecodable(*records.Err));
  return std::nullopt;
}

// Two signs count: the status byte in the transport header, and error flags among the standard
// records. The header is checked before Evaluable, so a fault shows there even when the payload
// cannot be read with the key.
bool ReportsError(const Opened& o) {
  auto header = telegram::IdentifyTransportHeader(o.frame.CI, o.frame.Raw);
  if (header && header->AccessNumberOffset >= 0) {
    // The status byte directly follows the access number: with an access number at offset 11 it is
    // byte 12. The size check below covers a telegram that ends before it.
    const auto at = static_cast<std::size_t>(header->AccessNumberOffset) + 1;
    if (at < o.raw.size() && decode::StatusReportsError(o.raw[at])) return true;
  }
  if (!o.Evaluable()) return false;
  return o.records.Standard && decode::ErrorFlagsSet(o.records.List);
}

// Starts with the medium of the frame's own identity and lets a medium named in the records
// replace it, which takes a payload that could be decrypted.
DeviceIdentity IdentityOf(const Opened& o) {
  DeviceIdentity id{Code(o.frame), o.frame.Identity().Med};
  if (!o.Evaluable()) return id;
  if (auto medium = decode::EnhancedMedium(o.records.List)) id.Medium = *medium;
  return id;
}

// The identity read from the bytes alone, for what does not parse as a frame.
DeviceIdentity RawIdentity(ByteView raw) {
  // Needs at least 10 bytes, which both callers check first. The manufacturer is stored low byte
  // first: 0x34 then 0x12 gives 0x1234.
  return {telegram::Manufacturer(static_cast<std::uint16_t>(raw[2] | raw[3] << 8)), raw[9]};
}

}  // namespace

Result<std::optional<decode::Reading>> ReadValue(const archive::Entry& entry, const masterdata::AESKey& key) {
  auto opened = Open(entry, key);
  if (!opened) return Fail(opened.error());
  return ValueOf(**opened);
}

// Collects facts in stages and returns what it has when a stage fails: nothing below 10 bytes, the
// raw identity when the frame does not parse, otherwise the full set.
EntryFacts inspectEntry(const archive::Entry& entry, const masterdata::AESKey& key) {
  EntryFacts facts;
  auto raw = HexDecode(entry.RawHex);
  if (!raw || raw->size() < 10) return facts;
  facts.HasIdentity = true;
  // Taken before the bytes are moved into OpenBytes below; afterwards raw can no longer be read.
  facts.Identity = RawIdentity(*raw);
  auto opened = OpenBytes(std::move(*raw), key);
  if (!opened) return facts;
  facts.Identity = IdentityOf(**opened);
  // A decoding error leaves Value unset here and is not passed on; the error check still runs.
  if (auto value = ValueOf(**opened); value && *value) facts.Value = **value;
  facts.ReportsError = ReportsError(**opened);
  return facts;
}

namespace {

Result<std::optional<archive::Entry>> GetEntry(Source src, const std::string& meter, const Day& day) {
  if (Cache* c = src.GetCache()) return c->Get(meter, day);
  return src.Store().Get(meter, day);
}

Result<std::optional<decode::Reading>> ValueOf(Source src, const archive::Entry& e, const masterdata::AESKey& key) {
  if (Cache* c = src.GetCache()) return c->Value(e, key);
  return ReadValue(e, key);
}

Result<std::optional<BillingResetValue>> ResetOf(Source src, const archive::Entry& e, const masterdata::AESKey& key) {
  if (Cache* c = src.GetCache()) return c->BillingReset(e, key);
  return ReadBillingReset(e, key);
}

}  // namespace

// The lists hold pointers into md, so md must outlive the index and its vectors must not change
// meanwhile. One number can belong to several meters, hence a list for each number.
MeterIndex::MeterIndex(const masterdata::MasterData& md) {
  for (const masterdata::Meter& m : md.Meters) {
    ByPoint[m.MeterPointID].push_back(&m);
    ByNumber[m.Number].push_back(&m);
  }
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.InUnit(p.UnitID)) ByUnit[p.UnitID].push_back(&p);
  }
}

// A smaller index for one point, with ByUnit left empty. The second pass goes over all meters
// again, because Numbered has to return the same meters in the same order as the full index,
// including those of other points that share a number.
MeterIndex::MeterIndex(const masterdata::MasterData& md, const std::string& pointID) {
  List& own = ByPoint[pointID];
  for (const masterdata::Meter& m : md.Meters) {
    if (m.MeterPointID == pointID) own.push_back(&m);
  }
  for (const masterdata::Meter* m : own) ByNumber.try_emplace(m->Number);
  for (const masterdata::Meter& m : md.Meters) {
    if (auto it = ByNumber.find(m.Number); it != ByNumber.end()) it->second.push_back(&m);
  }
}

// An unknown ID gives a static empty list, so the returned reference stays valid and callers can
// loop without a check.
const MeterIndex::List& MeterIndex::Point(const std::string& id) const {
  static const List kNone;
  auto it = ByPoint.find(id);
  return it == ByPoint.end() ? kNone : it->second;
}

const MeterIndex::Points& MeterIndex::InUnit(const std::string& unitID) const {
  static const Points kNone;
  auto it = ByUnit.find(unitID);
  return it == ByUnit.end() ? kNone : it->second;
}

const MeterIndex::List& MeterIndex::Numbered(const std::string& number) const {
  static const List kNone;
  auto it = ByNumber.find(number);
  return it == ByNumber.end() ? kNone : it->second;
}

// A reader that cannot be opened is no failure: Range and Read then ask the store itself.
Cache::Cache(archive::Store& store) : store_(store) {
  if (auto reader = store.OpenReader()) reader_ = std::move(*reader);
}

// The first master data asked for is the one this cache serves from then on, told apart by address
// and not by content. Other master data gets nullptr, upon which IndexFor builds an index for the
// call.
const MeterIndex* Cache::Index(const masterdata::MasterData& md) {
  if (md_ == nullptr) {
    md_ = &md;
    index_ = std::make_shared<const MeterIndex>(md);
  }
  return md_ == &md ? index_.get() : nullptr;
}

namespace {

// The month ends of `from` that `into` has not read, without their results.
void MergeMonthEnds(Cache::PointMonths& into, const Cache::PointMonths& from) {
  if (from.Slots.empty()) return;
  auto& slots = into.Slots;
  if (slots.empty()) into.First = from.First;
  // Slots are contiguous months starting at First. If into covers 24290 to 24292 and from covers
  // 24288 to 24295, two slots are added in front and three behind. Setting First above keeps an
  // empty target from growing at the front.
  for (; from.First < into.First; --into.First) slots.emplace_front();
  const int end = from.First + static_cast<int>(from.Slots.size());
  while (into.First + static_cast<int>(slots.size()) < end) slots.emplace_back();
  for (std::size_t i = 0; i < from.Slots.size(); ++i) {
    const Cache::MonthSlot& given = from.Slots[i];
    Cache::MonthSlot& own = slots[static_cast<std::size_t>(from.First + static_cast<int>(i) - into.First)];
    if (!given.Read || own.Read) continue;
    own.Value = given.Value;
    own.Read = true;
  }
}

}  // namespace

// Takes over index, comparisons and month ends, for one unit or for all points. Does nothing when
// the other cache has no master data yet or when the two serve different ones, since slots and
// index belong to one set.
void Cache::Adopt(const Cache& other, const std::string* unitID) {
  if (other.md_ == nullptr || (md_ != nullptr && md_ != other.md_)) return;
  md_ = other.md_;
  index_ = other.index_;
  Comparisons.insert(other.Comparisons.begin(), other.Comparisons.end());
  if (unitID == nullptr) {
    for (const auto& [key, months] : other.Points) MergeMonthEnds(Points[key], months);
    return;
  }
  // Pairs sort by point ID and then look-back. INT_MIN is the smallest look-back possible, so
  // lower_bound lands on the first key of the point.
  for (const masterdata::MeterPoint* p : index_->InUnit(*unitID)) {
    // The point's slots of every look-back: the keys that begin with its ID.
    for (auto it = other.Points.lower_bound({p->ID, INT_MIN}); it != other.Points.end() && it->first.first == p->ID;
         ++it) {
      MergeMonthEnds(Points[it->first], it->second);
    }
  }
}

// Rows and windows go together in meters_: a window left without its rows would make Get report
// days as empty. The index, the comparisons and the month slots stay.
void Cache::ReleaseRows() {
  meters_.clear();
  values_.clear();
  resets_.clear();
}

Result<std::vector<archive::Entry>> Cache::Range(const std::string& meter, const Day& from, const Day& to) {
  return reader_ ? reader_->MeterRange(meter, from, to) : store_.MeterRange(meter, from, to);
}

Result<std::optional<archive::Entry>> Cache::Read(const std::string& meter, const Day& day) {
  return reader_ ? reader_->Get(meter, day) : store_.Get(meter, day);
}

// Day strings sort in date order. With a window from 2024-01-10 to 2024-01-15, asking for the 12th
// to the 14th finds that window and 15 >= 14 holds; asking from the 9th finds no window that
// starts early enough.
bool Cache::MeterRows::Covers(const std::string& from, const std::string& to) const {
  // The window that starts last on or before `from`; windows may overlap,
  // and one that is missed here only costs a query.
  auto it = windows.upper_bound(from);
  if (it == windows.begin()) return false;
  --it;
  return it->second >= to;
}

void Cache::Preload(const std::string& meter, const Day& from, const Day& to) {
  MeterRows& m = meters_[meter];
  if (m.Covers(from.String(), to.String())) return;
  auto rows = Range(meter, from, to);
  // A failed query records no window, so Get falls back to reading single days and reports the
  // failure there.
  if (!rows) return;
  for (archive::Entry& e : *rows) m.rows.emplace(e.Day.String(), std::move(e));
  // Recorded after the rows are in, because Get takes a day without a row inside a window as a day
  // without a telegram. If a window with this start exists, its end is moved out when the new one
  // reaches further.
  auto [it, fresh] = m.windows.emplace(from.String(), to.String());
  if (!fresh && it->second < to.String()) it->second = to.String();
}

Result<std::optional<archive::Entry>> Cache::Get(const std::string& meter, const Day& day) {
  auto it = meters_.find(meter);
  if (it != meters_.end() && it->second.Covers(day.String(), day.String())) {
    auto row = it->second.rows.find(day.String());
    // Covered by a window but without a row: known to be empty, so no query is made.
    if (row == it->second.rows.end()) return std::nullopt;
    return row->second;
  }
  return Read(meter, day);
}

// Errors and empty results are remembered too. The AES key is part of the lookup, so another key
// decodes again; the raw hex is not, so a result stands for its meter and day until ReleaseRows.
Result<std::optional<decode::Reading>> Cache::Value(const archive::Entry& entry, const masterdata::AESKey& key) {
  EntryKey k{entry.MeterID, entry.Day.String(), key};
  auto it = values_.find(k);
  if (it == values_.end()) it = values_.emplace(k, ReadValue(entry, key)).first;
  return it->second;
}

Result<std::optional<BillingResetValue>> Cache::BillingReset(const archive::Entry& entry, const masterdata::AESKey& key) {
  EntryKey k{entry.MeterID, entry.Day.String(), key};
  auto it = resets_.find(k);
  if (it == resets_.end()) it = resets_.emplace(k, ReadBillingReset(entry, key)).first;
  return it->second;
}

namespace {

// The first of `count` days from `first` on (stepping by `step`) whose
// archived telegram `read` gives something. Undecodable content skips the
// day; any other failure ends the search, naming meter and day.
template <class T, class Read>
Result<std::optional<std::pair<Day, T>>> FirstReadable(Source src, const std::string& meter, const Day& first,
                                                       int step, int count, Read read) {
  Day day = first;
  // Days without an entry use up the count as well: from 31 March with step -1 and count 6 the
  // search ends at 26 March.
  for (int i = 0; i < count; ++i, day = day.AddDays(step)) {
    auto entry = GetEntry(src, meter, day);
    if (!entry) return Fail(entry.error());
    if (!*entry) continue;
    Result<std::optional<T>> got = read(**entry);
    if (!got) {
      if (got.error().Is(errUndecodable)) continue;
      return Fail(Error::Wrap(fmt::format("billing: meter {}, day {}", meter, day.String()), got.error()));
    }
    if (*got) return std::pair{day, std::move(**got)};
  }
  return std::nullopt;
}

// FirstReadable over `count` days from `first` on. With a cache, the first
// day's row is read alone: nearly always its telegram gives the answer, and
// the rest of the window is read in one query only when it does not.
template <class T, class Read>
Result<std::optional<std::pair<Day, T>>> SearchDays(Source src, const std::string& meter, const Day& first, int step,
                                                    int count, Read read) {
  Cache* c = src.GetCache();
  if (c == nullptr || count <= 1) return FirstReadable<T>(src, meter, first, step, count, read);
  auto found = FirstReadable<T>(src, meter, first, step, 1, read);
  if (!found || *found) return found;
  const Day next = first.AddDays(step);
  // For 31 March, step -1 and count 6, next is 30 March and last is 26 March. Preload expects the
  // earlier day first, hence the swapped arguments when stepping back.
  const Day last = first.AddDays(step * (count - 1));
  if (step > 0) {
    c->Preload(meter, next, last);
  } else {
    c->Preload(meter, last, next);
  }
  return FirstReadable<T>(src, meter, next, step, count - 1, read);
}

}  // namespace

// The day in the result is the one whose telegram gave the value, which can lie before the target.
// With a look-back of 5, a target of 31 March accepts telegrams down to 26 March.
Result<std::optional<MonthlyValue>> FindReading(Source src, const std::string& meter, const masterdata::AESKey& key,
                                                const Day& target, int lookbackDays) {
  const int n = lookbackDays > 0 ? lookbackDays : kDefaultLookback;
  auto found = SearchDays<decode::Reading>(src, meter, target, -1, n + 1,
                                           [&](const archive::Entry& e) { return ValueOf(src, e, key); });
  if (!found) return Fail(found.error());
  if (!*found) return std::nullopt;
  return MonthlyValue{meter, (*found)->first, (*found)->second.Value};
}

// Leaves the meter and the day to FindBillingReset, which knows them.
Result<std::optional<BillingResetValue>> ReadBillingReset(const archive::Entry& entry, const masterdata::AESKey& key) {
  auto opened = Open(entry, key);
  if (!opened) return Fail(opened.error());
  // A telegram under a wrong or missing key gives nothing, not an error.
  if (!(*opened)->Evaluable()) return std::nullopt;
  const Opened& o = **opened;
  const decode::Records& records = o.records;
  if (!records.Standard) {
    // The manufacturer's own layout is read from the telegram as archived.
    decode::ManufacturerBilling b = decode::ManufacturerBillingReset(Code(o.frame), o.raw);
    if (b.Err) return Fail(Undecodable(*b.Err));
    if (!b.Found) return std::nullopt;
    return BillingResetValue{"", b.Reset.Reading.Value, b.Reset.Date, b.Reset.HasDate};
  }
  decode::Value value = decode::BillingResetValue(records.List);
  if (value.Err) return Fail(Undecodable(*value.Err));
  if (!value.Found) {
    if (records.Err) return Fail(Undecodable(*records.Err));
    return std::nullopt;
  }
  decode::DateLookup date = decode::BillingResetDate(records.List);
  // A date that cannot be read gives nothing, rather than a value without a date: FindBillingReset
  // accepts an undated value for the day it was asked about.
  if (date.Err) return std::nullopt;
  return BillingResetValue{"", value.Reading.Value, date.Date, date.Found};
}

// Starts on the day after the billing date, when the value frozen at its end can first be sent.
// For 2023-12-31 and the default of 45 days, it looks from 1 January to 14 February.
Result<std::optional<BillingResetValue>> FindBillingReset(Source src, const std::string& meter,
                                                          const masterdata::AESKey& key, const Day& resetDay,
                                                          int lookaheadDays) {
  const int n = lookaheadDays > 0 ? lookaheadDays : kDefaultLookahead;
  const std::string wanted = resetDay.String();
  const Day next = resetDay.AddDays(1);
  // True when the day after 28 February is the 29th: for 2024-02-28, but not for 2023-02-28, which
  // is followed by 1 March.
  const bool leapFebruary = wanted.ends_with("-02-28") && next.Month() == 2;
  auto found = SearchDays<BillingResetValue>(
      src, meter, next, 1, n, [&](const archive::Entry& e) -> Result<std::optional<BillingResetValue>> {
        auto reset = ResetOf(src, e, key);
        // The telegram of 29 February comes before a freeze at the end of
        // that day and still names the one before: the next day tells.
        if (leapFebruary && e.Day == next && reset && *reset && (*reset)->HasDate &&
            DateText((*reset)->Date) < wanted) {
          // An empty result makes FirstReadable go on to 1 March. For 2024-02-28 this passes over
          // a telegram of the 29th that still names 2023-02-28.
          return std::nullopt;
        }
        return reset;
      });
  if (!found) return Fail(found.error());
  if (!*found) return std::nullopt;
  BillingResetValue reset = std::move((*found)->second);
  reset.Day = resetDay;
  if (reset.HasDate) {
    const std::string named = DateText(reset.Date);
    // In a leap year the meter may freeze on the 29th instead of the 28th; the value is then kept
    // under the day the meter names.
    if (leapFebruary && named == next.String()) {
      reset.Day = next;
    } else if (named != wanted) {
      return std::nullopt;  // a meter that names another billing date does not have this one
    }
  }
  reset.Meter = meter;
  return reset;
}

bool EntryReportsError(const archive::Entry& entry, const masterdata::AESKey& key) {
  auto opened = Open(entry, key);
  return opened && ReportsError(**opened);  // what cannot be read reports no fault
}

// Judges by the last day the meter was seen. Store failures are passed on, while a meter without
// any telegram counts as reporting no error.
Result<bool> MeterReportsError(archive::Store& store, const std::string& meter, const masterdata::AESKey& key) {
  auto last = store.LastSeen(meter);
  if (!last) return Fail(last.error());
  if (!*last) return false;
  auto entry = store.Get(meter, **last);
  if (!entry) return Fail(entry.error());
  if (!*entry) return false;
  return EntryReportsError(**entry, key);
}

// The frame views the caller's bytes, which last for this call, so nothing is copied into the
// Opened.
DeviceIdentity deviceIdentity(ByteView raw, const masterdata::AESKey& key) {
  if (raw.size() < 10) return {};
  auto frame = telegram::ParseWMBus(raw);
  if (!frame) return RawIdentity(raw);
  Opened o;
  o.frame = *frame;
  Decrypt(o, key);
  return IdentityOf(o);
}

// Lists meters heard in the last 90 days whose number is not in the master data. A null store or a
// failed query gives an empty list, not an error.
std::vector<DetectedMeter> detectedMeters(archive::Store* store, const Day& today, const masterdata::MasterData& md) {
  std::vector<DetectedMeter> out;
  if (store == nullptr) return out;
  auto seen = store->MetersSeenSince(today.AddDays(-90));
  if (!seen) return out;
  std::set<std::string> known;
  for (const masterdata::Meter& m : md.Meters) known.insert(m.Number);
  for (const archive::SeenMeter& s : *seen) {
    if (known.contains(s.ID)) continue;
    DetectedMeter d;
    d.Number = s.ID;
    d.LastSeen = GermanDay(s.LastDay.String());
    auto raw = HexDecode(s.RawHex);
    if (raw && raw->size() >= 10) {
      // Master data holds no key for these meters, so a default one is passed. If the payload
      // cannot be read with it, the medium of the frame header still serves.
      const std::uint8_t medium = deviceIdentity(*raw, masterdata::AESKey{}).Medium;
      if (auto type = telegram::IdentifyDeviceType(medium)) d.TypeName = std::string(type->Name);
      // Media without a case leave KindOK false, though TypeName may be set. A meter whose bytes
      // cannot be used is listed all the same, with number and last day.
      switch (medium) {
        case 3: d.Kind = masterdata::kGas; d.KindOK = true; break;
        case 4: d.Kind = masterdata::kHeatMeter; d.KindOK = true; break;
        case 6: case 98: d.Kind = masterdata::kHotWater; d.KindOK = true; break;
        case 7: case 114: d.Kind = masterdata::kColdWater; d.KindOK = true; break;
        case 8: case 128: d.Kind = masterdata::kHeatCostAllocator; d.KindOK = true; break;
        default: break;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace orvanta::billing
