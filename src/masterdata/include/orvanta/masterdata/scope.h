#pragma once

// What a change of the master data rests on: the records it edits, deletes
// or creates, or the lists it replaces. A change made from a page of an
// older version is refused only when what it rests on has changed since,
// so that two windows adding different units both keep theirs.

#include <string>
#include <vector>

#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

struct ChangeScope {
  enum class List { Building, Units, MeterPoints, Meters, Accesses };
  struct Record {
    List In;
    std::string ID;  // a meter's number
  };
  // Records by ID: an edit or a deletion rests on the record as it was, a
  // new record on there being none of its ID.
  std::vector<Record> Records;
  // Lists replaced as a whole: they rest on every record of the list.
  std::vector<List> Lists;
  // The whole document: it rests on everything.
  bool Whole = false;
};

// Whether everything `scope` rests on is in `now` as it was in `before`.
bool Unchanged(const ChangeScope& scope, const MasterData& before, const MasterData& now);

}  // namespace orvanta::masterdata
