#pragma once

// A fitter's swap list pasted from a spreadsheet or as plain text: its
// columns recognised, each row checked against the master data, and the
// swaps applied in one change.

#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

// Column positions counted from 1; 0 when absent.
struct SwapColumns {
  int Point = 0, OldNumber = 1, EndReading = 2, NewNumber = 3, StartReading = 4, Factor = 0, FreezeMonth = 0;
};

struct SwapPlan {
  int Line = 0;
  std::string PointID, PointLabel;
  masterdata::Kind Kind;
  std::string OldNumber;
  std::int64_t EndReading = 0;
  std::string NewNumber;
  std::int64_t StartReading = 0;
  double Factor = 0;
  int FreezeMonth = 0;
  bool Inherited = false;
  std::string Problem, Note;

  bool OK() const { return Problem.empty(); }
  std::string EndReadingText() const;
  std::string StartReadingText() const;
  std::string DeviceValuesText() const;
};

struct SwapPreview {
  std::string Day, Text;
  std::vector<SwapPlan> Plans;
  int Ready = 0, Refused = 0;
  bool Header = false;
};

inline constexpr std::size_t kMaxSwapList = 262144;

std::vector<std::vector<std::string>> parsePastedTable(std::string_view text);
bool looksLikeHeader(const std::vector<std::string>& row);
SwapColumns detectSwapColumns(const std::vector<std::string>& header);
std::string normalizeNumber(std::string_view text);
Result<double> parseFactor(std::string_view text);
Result<int> parseFreezeMonth(std::string_view text);
std::vector<SwapPlan> planSwaps(const std::vector<std::vector<std::string>>& rows, const Day& day,
                                const MasterData& md, const SwapColumns& columns);
// The preview of the form's day and pasted text, or the message to show.
Result<SwapPreview> planSwapsFromForm(std::string_view day, std::string_view pasted, const MasterData& md);
// The master data with every ready plan applied, and how many were.
std::pair<MasterData, int> applySwaps(const std::vector<SwapPlan>& plans, const Day& day, const MasterData& md);

}  // namespace orvanta::masterdata
