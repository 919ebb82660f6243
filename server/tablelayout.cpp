#include "server/tablelayout.h"

#include "engine/jzlldict.h"
#include "engine-storage/jzsrixhl.h"
#include "engine/jzllexcp.h"

namespace jzserver {

namespace {

class LayoutError : public EjzException {
 public:
  LayoutError(std::int32_t code, std::string message) : EjzException(code, std::move(message)) {}
};

unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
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
      const int field_no = d.FieldNumbers[k];
      if (field_no < 0 || field_no >= FieldCount())
        throw LayoutError(kErrorBadIndexType, "an index names a field that does not exist");
      const KeyField& f = fields_[static_cast<std::size_t>(field_no)];
      if (f.type >= kFieldBlob && f.type <= kFieldBinary)
        throw LayoutError(kErrorBadIndexType, "a BLOB field cannot be a key field");
      index.fields.push_back(f);
      length += f.length;
    }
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

int TableLayout::CompareKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                             int partial) const {
  const IndexLayout& index = Index(index_no);
  const int fields = static_cast<int>(index.fields.size());
  // Whole keys, or field_count whole fields and then `partial` characters of the next one (the
  // index key's own count takes the cut field as its last one).
  int count = -1;
  if (field_count < fields && !(field_count <= 0 && partial == 0)) {
    const int whole = field_count < 0 ? 0 : field_count;
    count = partial > 0 ? whole + 1 : whole;
  }
  if (count == 0) return 0;
  return index.key->Compare(a, b, count, count > 0 ? partial : 0);
}

}  // namespace jzserver
