#include "server/tablelayout.h"

#include <cmath>
#include <cstring>

#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/codepage.h"

namespace jzserver {

namespace {

class LayoutError : public EjzException {
 public:
  LayoutError(std::int32_t code, std::string message) : EjzException(code, std::move(message)) {}
};

unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

template <typename T>
int Sign3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Floats: equal 0, greater 1, else -1; a NaN on either side compares equal.
template <typename T>
int FloatOrder(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

long double Extended(const std::uint8_t* p) {
  // The 80-bit extended layout is x86's long double: its first 10 bytes.
  static_assert(sizeof(long double) >= 10, "needs the x86 80-bit long double");
  long double v = 0;
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, 10);
  return v;
}

// Single-byte characters a[0..na) and b[0..nb): byte by byte (folded when asked), then the shorter
// first. `locale` folds letters of the ANSI page for the case-insensitive order and, when case
// matters, breaks ties of the folded text on the bytes themselves (the stand-in for the system's
// locale order: deterministic, never failing).
int CompareChars(const std::uint8_t* a, int na, const std::uint8_t* b, int nb, bool no_case, bool locale) {
  const int n = na < nb ? na : nb;
  for (int i = 0; i < n; ++i) {
    unsigned char x = a[i], y = b[i];
    if (no_case || locale) {
      x = locale ? AnsiUpper(x) : AsciiUpper(x);
      y = locale ? AnsiUpper(y) : AsciiUpper(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (na != nb) return na < nb ? -1 : 1;
  if (locale && !no_case) {
    const int r = std::memcmp(a, b, static_cast<std::size_t>(n));
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return 0;
}

std::uint16_t WideFold(std::uint16_t u, bool no_case) {
  if (!no_case) return u;
  if (u < 0x100) return AsciiUpper(static_cast<unsigned char>(u));
  return u;
}

int CompareWide(const std::uint8_t* a, int na, const std::uint8_t* b, int nb, bool no_case) {
  const int n = na < nb ? na : nb;
  for (int i = 0; i < n; ++i) {
    const std::uint16_t x = WideFold(jzbytes::GetU16(a + 2 * i), no_case);
    const std::uint16_t y = WideFold(jzbytes::GetU16(b + 2 * i), no_case);
    if (x != y) return x < y ? -1 : 1;
  }
  return Sign3(na, nb);
}

int BoundedLength(const std::uint8_t* p, int limit) {
  int n = 0;
  while (n < limit && p[n] != 0) ++n;
  return n;
}

int BoundedWideLength(const std::uint8_t* p, int limit) {
  int n = 0;
  while (n < limit && jzbytes::GetU16(p + 2 * n) != 0) ++n;
  return n;
}

int Min(int a, int b) {
  return a < b ? a : b;
}

}  // namespace

int CompareFieldBytes(int type, int length, const std::uint8_t* a, const std::uint8_t* b, int limit,
                      bool no_case) {
  using namespace jzbytes;
  switch (type) {
    case 0:
      return Sign3(a[0] != 0, b[0] != 0);
    case 1:
      return no_case ? Sign3(AsciiUpper(a[0]), AsciiUpper(b[0])) : Sign3(a[0], b[0]);
    case 2:
      return CompareWide(a, 1, b, 1, no_case);
    case 3:
      return Sign3(GetU8(a), GetU8(b));
    case 4:
      return Sign3(GetU16(a), GetU16(b));
    case 5:
    case 9:
      return Sign3(GetU32(a), GetU32(b));
    case 6:
      return Sign3(static_cast<std::int8_t>(a[0]), static_cast<std::int8_t>(b[0]));
    case 7:
      return Sign3(GetI16(a), GetI16(b));
    case 8:
    case 15:
    case 16:
      return Sign3(GetI32(a), GetI32(b));
    case 10: {
      float x, y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      return FloatOrder(x, y);
    }
    case 11:
    case 17:
      return FloatOrder(GetF64(a), GetF64(b));
    case 12:
      return FloatOrder(Extended(a), Extended(b));
    case 13:
    case 14:
      return Sign3(GetI64(a), GetI64(b));
    case 45: {
      const int n = limit > 0 ? Min(limit, length) : length;
      const int r = std::memcmp(a, b, static_cast<std::size_t>(n));
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case 46:
    case 47: {
      const int full = length - 1;
      const int cut = limit > 0 ? Min(limit, full) : full;
      const int na = Min(Min(a[0], full), cut), nb = Min(Min(b[0], full), cut);
      return CompareChars(a + 1, na, b + 1, nb, no_case, type == 47);
    }
    case 48:
    case 49: {
      const int cut = limit > 0 ? Min(limit, length) : length;
      return CompareChars(a, BoundedLength(a, cut), b, BoundedLength(b, cut), no_case, type == 49);
    }
    case 50: {
      const int full = length / 2;
      const int cut = limit > 0 ? Min(limit, full) : full;
      return CompareWide(a, BoundedWideLength(a, cut), b, BoundedWideLength(b, cut), no_case);
    }
    default:
      return 0;  // BLOB references are refused as key fields when the layout is made
  }
}

TableLayout::TableLayout(const TjzDataDictionary& dictionary) {
  if (dictionary.FieldCount() == 0) throw LayoutError(errc::kInvalidParameter, "the table has no fields");
  record_length_ = dictionary.PhysicalRecordLength();
  data_length_ = dictionary.RecordDataLength();
  for (int i = 0; i < dictionary.FieldCount(); ++i) {
    const FieldDescriptor& f = dictionary.GetField(i);
    fields_.push_back(KeyField{i, f.FieldType, f.Offset, f.Length});
    required_.push_back(f.Required);
  }
  indexes_.resize(1);
  for (int i = 1; i < dictionary.IndexCount(); ++i) {
    const IndexDescriptor& d = dictionary.GetIndex(i);
    if (d.FieldCount <= 0 || d.FieldCount > kMaxKeyFields)
      throw LayoutError(errc::kBadIndexType,
                        "the server cannot build the keys of index " + std::string(d.Name.View()));
    IndexLayout index;
    index.name = std::string(d.Name.View());
    index.unique = !d.AllowDups;
    index.ascending = d.Ascending;
    index.no_case = d.CaseInsensitive;
    int length = 0;
    for (int k = 0; k < d.FieldCount; ++k) {
      const int field_no = d.FieldNumbers[k];
      if (field_no < 0 || field_no >= FieldCount())
        throw LayoutError(errc::kBadIndexType, "an index names a field that does not exist");
      const KeyField& f = fields_[static_cast<std::size_t>(field_no)];
      if (f.type >= 18 && f.type <= 25)
        throw LayoutError(errc::kBadIndexType, "a BLOB field cannot be a key field");
      index.fields.push_back(f);
      length += f.length;
    }
    index.key_length = length + (d.FieldCount + 7) / 8;
    indexes_.push_back(std::move(index));
  }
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
  auto* out = reinterpret_cast<std::uint8_t*>(key.data());
  int at = 0;
  const int bitmap = index.key_length - static_cast<int>((index.fields.size() + 7) / 8);
  for (std::size_t k = 0; k < index.fields.size(); ++k) {
    const KeyField& f = index.fields[k];
    if (IsFieldNull(record, f.field_no)) {
      out[bitmap + static_cast<int>(k / 8)] |= static_cast<std::uint8_t>(1u << (k % 8));
    } else {
      const std::uint8_t* v = record + f.offset;
      int used = f.length;
      if (f.type == 46 || f.type == 47) used = 1 + Min(v[0], f.length - 1);
      if (f.type == 48 || f.type == 49) used = BoundedLength(v, f.length);
      if (f.type == 50) used = 2 * BoundedWideLength(v, f.length / 2);
      std::memcpy(out + at, v, static_cast<std::size_t>(used));
      if (f.type == 46 || f.type == 47) out[at] = static_cast<std::uint8_t>(used - 1);
    }
    at += f.length;
  }
  return key;
}

int TableLayout::CompareKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                             int partial) const {
  const IndexLayout& index = Index(index_no);
  const int fields = static_cast<int>(index.fields.size());
  int whole = fields;
  bool prefix = false;
  if (field_count < fields && !(field_count <= 0 && partial == 0)) {
    whole = field_count < 0 ? 0 : field_count;
    prefix = partial > 0;
  }
  const int bitmap = index.key_length - (fields + 7) / 8;
  int at = 0;
  const int last = prefix ? whole + 1 : whole;
  int result = 0;
  for (int k = 0; k < last && result == 0; ++k) {
    const KeyField& f = index.fields[static_cast<std::size_t>(k)];
    const bool na = (a[bitmap + k / 8] >> (k % 8)) & 1;
    const bool nb = (b[bitmap + k / 8] >> (k % 8)) & 1;
    if (na || nb) {
      result = na == nb ? 0 : (na ? -1 : 1);
    } else {
      result = CompareFieldBytes(f.type, f.length, a + at, b + at, k == whole ? partial : 0, index.no_case);
    }
    at += f.length;
  }
  return index.ascending ? result : -result;
}

}  // namespace jzserver
