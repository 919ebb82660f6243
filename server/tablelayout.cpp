#include "server/tablelayout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/jzlldict.h"
#include "engine-storage/jzsrixhl.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/collate.h"

namespace jzserver {

namespace {

class LayoutError : public EjzException {
 public:
  LayoutError(std::int32_t code, std::string message) : EjzException(code, std::move(message)) {}
};

unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool IsFloatKind(int type) {
  return type == kFieldSingle || type == kFieldDouble || type == kFieldExtended || type == kFieldDateTime;
}

// A value of a floating kind as its key holds it (the value's own bytes): a NaN?
bool IsNanValue(int type, const std::uint8_t* v) {
  switch (type) {
    case kFieldSingle:
      return std::isnan(jzbytes::GetF32(v));
    case kFieldDouble:
    case kFieldDateTime:
      return std::isnan(jzbytes::GetF64(v));
    case kFieldExtended:
      // Exponent all ones and a fraction beside the integer bit; infinity has none.
      return (jzbytes::GetU16(v + 8) & 0x7FFF) == 0x7FFF && (jzbytes::GetU64(v) & 0x7FFFFFFFFFFFFFFFull) != 0;
    default:
      return false;
  }
}

bool NullInKey(const IndexLayout& index, const std::uint8_t* key, int i) {
  return (key[index.null_offset + i / 8] >> (i % 8)) & 1;
}

bool NanInKey(const IndexLayout& index, const std::uint8_t* key, int i) {
  const KeyField& f = index.fields[static_cast<std::size_t>(i)];
  return IsFloatKind(f.type) && !NullInKey(index, key, i) &&
         IsNanValue(f.type, key + index.key_offsets[static_cast<std::size_t>(i)]);
}

// The first `count` fields of two keys (all of them for a count below 0) in the index's order,
// the last one over `partial` characters when that is above 0; NaNs placed as the layout says.
int Order(const IndexLayout& index, const std::uint8_t* a, const std::uint8_t* b, int count, int partial) {
  if (index.nan_keys) {
    const int fields = static_cast<int>(index.fields.size());
    const int n = count < 0 || count > fields ? fields : count;
    for (int i = 0; i < n; ++i) {
      const bool nan_a = NanInKey(index, a, i);
      const bool nan_b = NanInKey(index, b, i);
      if (nan_a == nan_b) continue;
      // The fields before this one decide first (there a NaN meets only a NaN, which the field
      // comparison takes as equal); here NULL sorts before a NaN and a NaN after every number.
      const int before = i == 0 ? 0 : index.key->Compare(a, b, i, 0);
      if (before != 0) return before;
      const int r = nan_a ? 1 : -1;
      return index.ascending ? r : -r;
    }
  }
  // Wherever a NaN is left it meets a NaN, and the field comparison takes them as equal.
  return index.key->Compare(a, b, count, partial);
}

// The characters of a locale-ordered text key field (47, 49; 50 as its UTF-16 bytes) up to `limit`
// characters (all of them for a limit below 0); nullopt for a field of another type.
std::optional<std::string> LocaleText(const KeyField& f, const std::uint8_t* v, int limit) {
  std::size_t n = 0;
  std::size_t from = 0;
  if (f.type == kFieldShortStringLocale) {
    n = std::min<std::size_t>(v[0], static_cast<std::size_t>(f.length - 1));
    from = 1;
  } else if (f.type == kFieldZStringLocale) {
    while (n < static_cast<std::size_t>(f.length) && v[n] != 0) ++n;
  } else if (f.type == kFieldWideZString) {
    const std::size_t units = static_cast<std::size_t>(f.length / 2);
    while (n < units && jzbytes::GetU16(v + 2 * n) != 0) ++n;
    if (limit >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(limit));
    return std::string(reinterpret_cast<const char*>(v), 2 * n);
  } else {
    return std::nullopt;
  }
  if (limit >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(limit));
  return std::string(reinterpret_cast<const char*>(v + from), n);
}

}  // namespace

TableLayout::TableLayout(const TjzDataDictionary& dictionary) {
  if (dictionary.FieldCount() == 0) throw LayoutError(kErrorInvalidParameter, "the table has no fields");
  record_length_ = dictionary.PhysicalRecordLength();
  data_length_ = dictionary.RecordDataLength();
  for (int i = 0; i < dictionary.FieldCount(); ++i) {
    const FieldDescriptor& f = dictionary.GetField(i);
    fields_.push_back(KeyField{i, f.FieldType, f.Offset, f.Length});
    required_.push_back(f.Required);
    names_.emplace_back(f.Name.View());
  }
  indexes_.resize(1);
  for (int i = 1; i < dictionary.IndexCount(); ++i) {
    const IndexDescriptor& d = dictionary.GetIndex(i);
    if (d.FieldCount <= 0 || d.FieldCount > kMaxKeyFields)
      throw LayoutError(kErrorBadIndexType,
                        "the server cannot build the keys of index " + std::string(d.Name.View()));
    IndexLayout index;
    index.name = std::string(d.Name.View());
    index.unique = !d.AllowDups;
    index.ascending = d.Ascending;
    index.no_case = d.CaseInsensitive;
    int length = 0;
    for (int k = 0; k < d.FieldCount; ++k) {
      index.key_offsets.push_back(length);
      const int field_no = d.FieldNumbers[k];
      if (field_no < 0 || field_no >= FieldCount())
        throw LayoutError(kErrorBadIndexType, "an index names a field that does not exist");
      const KeyField& f = fields_[static_cast<std::size_t>(field_no)];
      if (f.type >= kFieldBlob && f.type <= kFieldBinary)
        throw LayoutError(kErrorBadIndexType, "a BLOB field cannot be a key field");
      index.fields.push_back(f);
      index.nan_keys = index.nan_keys || IsFloatKind(f.type);
      length += f.length;
    }
    index.null_offset = length;
    index.key_length = length + (d.FieldCount + 7) / 8;
    index.key = std::make_shared<const TjzIndexKey>(dictionary, i);
    indexes_.push_back(std::move(index));
  }
}

namespace {
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c)
    if (AsciiUpper(static_cast<unsigned char>(a[c])) != AsciiUpper(static_cast<unsigned char>(b[c])))
      return false;
  return true;
}
}  // namespace

int TableLayout::FindField(const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (SameName(names_[i], name)) return static_cast<int>(i);
  return -1;
}

int TableLayout::FindIndex(const std::string& name) const {
  for (std::size_t i = 1; i < indexes_.size(); ++i) {
    const std::string& n = indexes_[i].name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t c = 0; c < n.size() && same; ++c)
      same = AsciiUpper(static_cast<unsigned char>(n[c])) == AsciiUpper(static_cast<unsigned char>(name[c]));
    if (same) return static_cast<int>(i);
  }
  return -1;
}

bool TableLayout::IsFieldNull(const std::uint8_t* record, int field_no) const {
  return (record[data_length_ + field_no / 8] >> (field_no % 8)) & 1;
}

void TableLayout::SetFieldNull(std::uint8_t* record, int field_no, bool null) const {
  std::uint8_t& byte = record[data_length_ + field_no / 8];
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << (field_no % 8));
  byte = null ? static_cast<std::uint8_t>(byte | bit) : static_cast<std::uint8_t>(byte & ~bit);
}

std::string TableLayout::BuildKey(int index_no, const std::uint8_t* record) const {
  const IndexLayout& index = Index(index_no);
  std::string key(static_cast<std::size_t>(index.key_length), '\0');
  index.key->BuildKey(record, key.data());
  return key;
}

namespace {
// The fields a bound's limits take: -1 for whole keys, else field_count whole fields and then
// `partial` characters of the next one (the index key's own count takes the cut field as its
// last one).
int LimitedCount(const IndexLayout& index, int field_count, int partial) {
  const int fields = static_cast<int>(index.fields.size());
  if (field_count >= fields || (field_count <= 0 && partial == 0)) return -1;
  const int whole = field_count < 0 ? 0 : field_count;
  return partial > 0 ? whole + 1 : whole;
}
}  // namespace

int TableLayout::CompareKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                             int partial) const {
  const IndexLayout& index = Index(index_no);
  const int count = LimitedCount(index, field_count, partial);
  if (count == 0) return 0;
  if (count > 0 && partial > 0) {
    const int cut = count - 1;
    const KeyField& f = index.fields[static_cast<std::size_t>(cut)];
    const std::size_t at = static_cast<std::size_t>(index.key_offsets[static_cast<std::size_t>(cut)]);
    if (std::optional<std::string> text = LocaleText(f, a + at, -1)) {
      const int before = cut == 0 ? 0 : Order(index, a, b, cut, 0);
      if (before != 0) return before;
      const bool null_a = NullInKey(index, a, cut);
      const bool null_b = NullInKey(index, b, cut);
      int r = 0;
      if (null_a || null_b) {
        r = null_a == null_b ? 0 : (null_a ? -1 : 1);
      } else {
        const std::string prefix = *LocaleText(f, b + at, partial);
        // Short strings and zero-terminated ones in word order, wide strings in string order, as
        // the field comparison orders them.
        r = f.type == kFieldWideZString
                ? CompareStringPrefixW(SORT_STRINGSORT, reinterpret_cast<const char16_t*>(text->data()),
                                       static_cast<int>(text->size() / 2),
                                       reinterpret_cast<const char16_t*>(prefix.data()),
                                       static_cast<int>(prefix.size() / 2))
                : CompareStringPrefixA(0, text->data(), static_cast<int>(text->size()), prefix.data(),
                                       static_cast<int>(prefix.size()));
        r -= CSTR_EQUAL;
      }
      return index.ascending ? r : -r;
    }
  }
  return Order(index, a, b, count, count > 0 ? partial : 0);
}

bool TableLayout::MatchesKey(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                             int partial) const {
  const IndexLayout& index = Index(index_no);
  const int count = LimitedCount(index, field_count, partial);
  return count == 0 || Order(index, a, b, count, count > 0 ? partial : 0) == 0;
}

bool TableLayout::KeyHoldsNan(int index_no, const std::uint8_t* key) const {
  const IndexLayout& index = Index(index_no);
  if (!index.nan_keys) return false;
  for (int i = 0; i < static_cast<int>(index.fields.size()); ++i)
    if (NanInKey(index, key, i)) return true;
  return false;
}

bool TableLayout::KeyFieldIsNan(int index_no, const std::uint8_t* key, int field) const {
  return NanInKey(Index(index_no), key, field);
}

std::string TableLayout::WithNanField(int index_no, const std::string& key, int field) const {
  const IndexLayout& index = Index(index_no);
  std::string out = key;
  auto* k = reinterpret_cast<std::uint8_t*>(out.data());
  auto* v = k + index.key_offsets[static_cast<std::size_t>(field)];
  switch (index.fields[static_cast<std::size_t>(field)].type) {
    case kFieldSingle:
      jzbytes::PutF32(v, std::numeric_limits<float>::quiet_NaN());
      break;
    case kFieldExtended:
      jzbytes::PutU64(v, 0xC000000000000000ull);
      jzbytes::PutU16(v + 8, 0x7FFF);
      break;
    default:
      jzbytes::PutF64(v, std::numeric_limits<double>::quiet_NaN());
      break;
  }
  k[index.null_offset + field / 8] =
      static_cast<std::uint8_t>(k[index.null_offset + field / 8] & ~(1u << (field % 8)));
  return out;
}

bool TableLayout::UniqueClash(int index_no, const std::uint8_t* a, const std::uint8_t* b) const {
  const IndexLayout& index = Index(index_no);
  std::string x(reinterpret_cast<const char*>(a), static_cast<std::size_t>(index.key_length));
  std::string y(reinterpret_cast<const char*>(b), static_cast<std::size_t>(index.key_length));
  // A field with a NaN on either side is made the same on both (NaN and not NULL), so that the
  // whole-key comparison weighs the others only.
  for (int i = 0; i < static_cast<int>(index.fields.size()); ++i) {
    if (!NanInKey(index, a, i) && !NanInKey(index, b, i)) continue;
    x = WithNanField(index_no, x, i);
    y = WithNanField(index_no, y, i);
  }
  return Order(index, reinterpret_cast<const std::uint8_t*>(x.data()),
               reinterpret_cast<const std::uint8_t*>(y.data()), -1, 0) == 0;
}

int TableLayout::OrderKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b) const {
  return Order(Index(index_no), a, b, -1, 0);
}

}  // namespace jzserver
