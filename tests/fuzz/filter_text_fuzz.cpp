// Filter texts: one byte of options, then the text (UTF-8) as a user types it into a dataset's
// filter, with the fields of FilterDictionary presented as the dataset presents them.

#include <optional>
#include <string>
#include <vector>

#include "classlib/filterexpr.h"
#include "classlib/sysutils.h"
#include "engine/jzdbcnv.h"
#include "engine/jzdbfilt.h"
#include "engine/jzlldict.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzFilterText(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  if (size < 1 || size > 0x4000) return 0;
  const TjzDataDictionary& dictionary = FilterDictionary();
  TFilterOptions options;
  if ((data[0] & 1) != 0) options.Include(TFilterOption::foCaseInsensitive);
  if ((data[0] & 2) != 0) options.Include(TFilterOption::foNoPartialCompare);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto lookup = [&](std::string_view name) -> std::optional<TFilterFieldInfo> {
    const int no = dictionary.FindField(name);
    if (no < 0) return std::nullopt;
    const FieldDescriptor& f = dictionary.GetField(no);
    return TFilterFieldInfo{no + 1, FieldTypeOfLogical(MapFieldTypeToBDE(f.FieldType, f.Length)),
                            dictionary.GetFieldName(no)};
  };
  std::vector<std::uint8_t> block;
  try {
    block = ParseFilterExpression(text, options, lookup);
  } catch (const EDatabaseError&) {
    return 0;  // refused, as it may be
  }
  Check(IsSoundFilterBlock(block, dictionary), "a parsed filter is not a sound block");
  const std::vector<std::uint8_t> record(static_cast<std::size_t>(dictionary.PhysicalRecordLength()), 0);
  Check(EvaluateFilterBlock(block, dictionary, record) != TjzFilterVerdict::kInvalid,
        "a parsed filter evaluates to invalid");
  return 0;
}

}  // namespace jzfuzz
