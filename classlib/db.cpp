/*
 * Implements a cursor-based dataset whose fields convert between raw record bytes and typed
 * values, together with field and index definitions, named parameters and change notification. A
 * field reads and writes through its dataset's GetFieldData and SetFieldData; the dataset keeps
 * the active record in the first of its buffers and leaves the storage work to its Internal
 * methods. An edit runs from Edit or an insert through field writes to Post or Cancel, after which
 * Resync reloads the active record. Events travel from the dataset to its data sources and on to
 * their links, which is also how a detail follows its master.
 */
#include "classlib/db.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "classlib/classes.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/scopeguard.h"

// Ends in a throw on both paths. Callers depend on that: TFieldDefs::Find, for one, indexes its
// list right after the error call with no return between them.
void DatabaseError(const std::string& message, const TComponent* component) {
  // A named component prefixes the text, so "Orders" with the message "Record not found" gives
  // "Orders: Record not found"; without a name the message stands alone.
  if (component != nullptr && !component->Name().empty())
    throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view format, const TVarRecs& args, const TComponent* component) {
  DatabaseError(Format(format, args), component);
}

// FieldTypeToLogical and TParam fall back on this list in their default branches, so a BLOB type
// added here is also picked up there, while CreateFieldOfType needs a case of its own.
bool IsBlobFieldType(TFieldType type) {
  switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
      return true;
    default:
      return false;
  }
}

// Maps the many field types onto the smaller set of storage kinds. The result 0 means that the
// type has no logical kind, as with ftUnknown.
int FieldTypeToLogical(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return logical::kText;
    case ftSmallint:
      return logical::kInt16;
    case ftInteger:
    case ftAutoInc:
      return logical::kInt32;
    case ftWord:
      return logical::kUInt16;
    case ftBoolean:
      return logical::kBoolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return logical::kFloat;
    case ftDate:
      return logical::kDate;
    case ftTime:
      return logical::kTime;
    case ftDateTime:
      return logical::kDateTime;
    case ftBytes:
    case ftVarBytes:
      return logical::kBytes;
    default:
      return IsBlobFieldType(type) ? logical::kBlob : 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

// The length test comes first because it is cheap and spares two upper-case copies for most
// unequal names.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

// Splits a semicolon list, trimming each name and dropping empty ones: "Name; City;;" gives "Name"
// and "City". An empty string gives an empty list.
std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t end = names.find(';', start);
    const std::string part =
        Trim(names.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part.empty()) out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Splits "12.3.2024" into numbers at any non-digit separators; false past 6 digits.
bool Numbers(std::string_view s, std::vector<int>& out) {
  // Emptied first, so the caller gets only this text's numbers. Signs and letters count as
  // separators like any other non-digit; after a false return the list may hold the numbers read
  // so far.
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    int v = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Six digits cap the value at 999999, so the multiplication below cannot overflow an int.
      if (++digits > 6) return false;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    out.push_back(v);
  }
  return true;
}

// Raises instead of substituting a character, so text is never stored altered without notice.
// Callers convert before they touch the record, which therefore stays as it was on failure.
std::string ToAnsi(const std::string& utf8) {
  auto ansi = Utf8ToCodePage(utf8, CP_ACP);
  if (!ansi) throw EConvertError(Format("'%s' holds a character that the code page lacks", {utf8}));
  return *ansi;
}

// Unlike ToAnsi this does not raise on a failed conversion: the raw bytes are returned, so a
// record with odd bytes can still be read.
std::string FromAnsi(std::string_view ansi) {
  auto utf8 = CodePageToUtf8(ansi, CP_ACP);
  return utf8 ? *utf8 : std::string(ansi);
}

}  // namespace

// The format only supplies the order of day, month and year; its separators are not compared with
// those of the text. "12.3.2024" is 12 March under "dd.mm.yyyy" and 3 December under "mm/dd/yyyy".
// The year is passed on as typed, with no century added.
bool TryStrToDate(std::string_view text, std::string_view format, TDateTime& out) {
  std::vector<int> n;
  if (!Numbers(text, n) || n.size() != 3) return false;
  int day = 0, month = 0, year = 0, k = 0;
  char last = 0;
  for (char c : format) {
    const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Only the first letter of a run takes a number: in "dd.mm.yyyy" the second d equals last and
    // is skipped, so the three runs use up exactly the three numbers.
    if ((l == 'd' || l == 'm' || l == 'y') && l != last && k < 3)
      (l == 'd' ? day : l == 'm' ? month : year) = n[static_cast<std::size_t>(k++)];
    if (l == 'd' || l == 'm' || l == 'y') last = l;
  }
  return k == 3 && TryEncodeDate(year, month, day, out);
}

// Seconds may be left out: "8:30" is encoded as 8, 30, 0. One number alone, or more than three, is
// refused.
bool TryStrToTime(std::string_view text, TDateTime& out) {
  std::vector<int> n;
  if (!Numbers(text, n) || n.size() < 2 || n.size() > 3) return false;
  return TryEncodeTime(n[0], n[1], n.size() == 3 ? n[2] : 0, 0, out);
}

bool TryStrToDateTime(std::string_view text, std::string_view format, TDateTime& out) {
  const std::string t = Trim(text);
  // Without a blank, find gives npos, so the substr below takes the whole text as the date and the
  // time stays 0.
  const std::size_t blank = t.find(' ');
  TDateTime date = 0, time = 0;
  if (!TryStrToDate(std::string_view(t).substr(0, blank), format, date)) return false;
  if (blank != std::string::npos && !TryStrToTime(std::string_view(t).substr(blank + 1), time)) return false;
  // In a TDateTime before day zero the fraction still counts forward within the day, so the time
  // is subtracted: day -2 at 06:00 is -2.25, not -1.75. The result is written only once both parts
  // have parsed.
  out = date < 0 ? date - time : date + time;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field definitions

void TFieldDefs::Clear() {
  // Destroys the definitions, so pointers obtained from Add, Items or Find dangle afterwards.
  // Dropping the updated mark lets the next Update read them again.
  items_.clear();
  updated_ = false;
}

// The list owns the new definition and the returned pointer is only borrowed. A name already
// present in any letter case raises an error. A field_no of 0 asks for the next position, which is
// Count() + 1 before the insertion: 1 for the first definition.
TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required, int field_no) {
  if (IndexOf(name) >= 0) DatabaseErrorFmt("Duplicate field name '%s'", {name});
  items_.push_back(
      std::make_unique<TFieldDef>(this, name, type, size, required, field_no != 0 ? field_no : Count() + 1));
  return items_.back().get();
}

TFieldDef* TFieldDefs::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<std::size_t>(index)].get();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameName(items_[static_cast<std::size_t>(i)]->Name(), name)) return i;
  return -1;
}

TFieldDef* TFieldDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt("Field '%s' not found", {name}, dataset_);
  return items_[static_cast<std::size_t>(i)].get();
}

// Fills the definitions from the dataset at most once until Clear. The mark is set after
// InitFieldDefs returns, so a call that raises is tried again next time, and a Clear made during
// it does not undo the mark.
void TFieldDefs::Update() {
  if (updated_ || dataset_ == nullptr) return;
  dataset_->InitFieldDefs();
  updated_ = true;
}

// ---------------------------------------------------------------------------------------------
// Index definitions

void TIndexDefs::Clear() {
  items_.clear();
  updated_ = false;
}

// Unlike TFieldDefs::Add this takes duplicate names; IndexOf then finds the earliest one.
TIndexDef* TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  items_.push_back(std::make_unique<TIndexDef>(name, fields, options));
  return items_.back().get();
}

TIndexDef* TIndexDefs::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<std::size_t>(index)].get();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameName(items_[static_cast<std::size_t>(i)]->Name(), name)) return i;
  return -1;
}

TIndexDef* TIndexDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt("Index '%s' not found", {name}, dataset_);
  return items_[static_cast<std::size_t>(i)].get();
}

// Finds the first index whose leading fields are the wanted ones in the same order. An index on
// "Country;City;Street" serves "Country;City" but not "City;Country". Returns null when nothing
// fits or no field is named.
TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool case_insensitive) const {
  const std::vector<std::string> wanted = SplitNames(fields);
  if (wanted.empty()) return nullptr;
  for (const auto& index : items_) {
    // The test works one way only: a case-insensitive request needs such an index, while a
    // case-sensitive request may still be given a case-insensitive one.
    if (case_insensitive && !index->Options().Has(ixCaseInsensitive)) continue;
    // An expression index is passed over, since its key is not a plain list of fields that could
    // be compared by name.
    if (index->Options().Has(ixExpression)) continue;
    const std::vector<std::string> have = SplitNames(index->Fields());
    if (have.size() < wanted.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < wanted.size() && match; ++i) match = SameName(have[i], wanted[i]);
    if (match) return index.get();
  }
  return nullptr;
}

// The raising form of the search: it asks without the case-insensitive condition and never returns
// null.
TIndexDef* TIndexDefs::FindIndexForFields(const std::string& fields) const {
  TIndexDef* index = GetIndexForFields(fields, false);
  if (index == nullptr) DatabaseErrorFmt("No index for fields '%s'", {fields}, dataset_);
  return index;
}

void TIndexDefs::Update() {
  if (updated_ || dataset_ == nullptr) return;
  dataset_->UpdateIndexDefs();
  updated_ = true;
}

// ---------------------------------------------------------------------------------------------
// Fields

TField::TField(TComponent* owner) : TField(owner, ftUnknown, 0) {}

TField::TField(TComponent* owner, TFieldType type, int size)
    : TComponent(owner), data_type_(type), size_(size) {}

// Covers a field deleted without Free. After BeforeDestruction has run, RemoveField has already
// cleared dataset_ and nothing is left to do here.
TField::~TField() {
  if (dataset_ != nullptr) dataset_->RemoveField(this);
}

// The field leaves its dataset before the component teardown starts, so the dataset's list never
// holds a field that is half destroyed.
void TField::BeforeDestruction() {
  if (dataset_ != nullptr) dataset_->RemoveField(this);
  TComponent::BeforeDestruction();
}

// Both the old and the new dataset must be closed, because the field numbers and calculated
// offsets are laid out by BindFields for an unchanging field list. AddField and RemoveField are
// what actually set and clear dataset_.
void TField::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  if (dataset_ != nullptr) {
    dataset_->CheckInactive();
    dataset_->RemoveField(this);
  }
  if (dataset != nullptr) {
    dataset->CheckInactive();
    dataset->AddField(this);
  }
}

// The size is frozen once the dataset is open, as buffer lengths depend on it. The dsOpening state
// is let through so that sizes can still be adjusted while the cursor is being opened.
void TField::SetSize(int size) {
  if (dataset_ != nullptr && dataset_->State() != dsInactive && dataset_->State() != dsOpening)
    DatabaseErrorFmt("Cannot change the size of field '%s' of an open dataset", {field_name_}, this);
  size_ = size;
}

// Returns false for a null value, which is how the typed readers below tell null from zero or an
// empty text.
bool TField::GetData(void* buffer) const {
  if (dataset_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {field_name_});
  return dataset_->GetFieldData(this, buffer);
}

// The writability test needs a dataset, so the null check has to come first. LoadFromStream keeps
// the same order.
void TField::SetData(const void* buffer) {
  if (dataset_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {field_name_});
  CheckWritable();
  dataset_->SetFieldData(this, buffer);
}

// Reads through the ordinary Value path while the dataset is in dsOldValue, the state that tells
// GetFieldData which copy of the record is wanted. The guard puts the state back even when Value
// raises.
Variant TField::OldValue() const {
  if (dataset_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {field_name_});
  const TDataSetState old = dataset_->SetTempState(dsOldValue);
  const ScopeGuard restore([&] { dataset_->RestoreState(old); });
  return Value();
}

bool TField::IsNull() const {
  // At least one byte is allocated, so that a field whose DataSize is 0 still passes a real
  // pointer. A BLOB passes null instead, as only the yes-or-no answer is wanted and its content
  // does not go through this buffer.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(DataSize(), 1)));
  return !GetData(IsBlob() ? nullptr : buffer.data());
}

void TField::CheckWritable() const {
  // A filter handler sees the record under test; it must not change it, calculated fields
  // included.
  if (dataset_->State() == dsFilter)
    DatabaseErrorFmt("Field '%s' cannot be modified while filtering", {DisplayLabel()}, this);
  // Read-only binds stored fields only. Calculated fields must stay writable for OnCalcFields, and
  // in dsSetKey the write goes to a search key and not to the record.
  if (read_only_ && kind_ == fkData && dataset_->State() != dsSetKey)
    DatabaseErrorFmt("Field '%s' cannot be modified", {DisplayLabel()}, this);
}

void TField::Validate(const void* buffer) {
  if (OnValidate) OnValidate(this);
}

void TField::ConvertErrorFor(const char* type) const {
  DatabaseErrorFmt("'%s' is not a %s value for field '%s'", {AsString(), std::string(type), field_name_});
}

// A null raises here, whereas AsFloat, AsBoolean and AsDateTime return zero or false for it.
// Callers that may meet a null should test IsNull first.
std::int32_t TField::AsInteger() const {
  const Variant v = Value();
  if (v.IsNull()) DatabaseErrorFmt("Field '%s' has no value", {DisplayLabel()}, this);
  return v.AsInteger();
}
// The base setters all wrap their argument in a Variant and go through SetValue. A descendant
// whose SetValue calls one of them must override that setter, or the two would call each other
// without end.
void TField::SetAsInteger(std::int32_t value) {
  SetValue(Variant(value));
}
double TField::AsFloat() const {
  const Variant v = Value();
  return v.IsNull() ? 0.0 : v.AsDouble();
}
void TField::SetAsFloat(double value) {
  SetValue(Variant(value));
}
bool TField::AsBoolean() const {
  const Variant v = Value();
  return v.IsNull() ? false : v.AsBoolean();
}
void TField::SetAsBoolean(bool value) {
  SetValue(Variant(value));
}
TDateTime TField::AsDateTime() const {
  const Variant v = Value();
  return v.IsNull() ? 0.0 : v.AsDateTime();
}
void TField::SetAsDateTime(TDateTime value) {
  // Wrapped as a date variant, not as a plain double, so that SetValue can tell a date from a
  // number.
  SetValue(Variant::Date(value));
}

// Copies through the Variant form, so the fields may differ in type: the target converts the value
// or raises. A null source arrives as a clear value.
void TField::Assign(const TField& source) {
  SetValue(source.Value());
}

// String

std::string TStringField::AsString() const {
  std::vector<char> buffer(static_cast<std::size_t>(DataSize()), 0);
  if (!GetData(buffer.data())) return std::string();
  buffer.back() = 0;  // whatever the dataset left there, the text ends inside the buffer
  return FromAnsi(std::string_view(buffer.data()));
}

void TStringField::SetAsString(const std::string& value) {
  std::string ansi = ToAnsi(value);
  // Text that is too long is cut, not refused. The limit counts code page bytes, not UTF-8 bytes,
  // since the cut follows the conversion: "Holiday" in a field of size 5 is stored as "Holid". A
  // negative size counts as 0.
  if (static_cast<int>(ansi.size()) > Size()) ansi.resize(static_cast<std::size_t>(std::max(Size(), 0)));
  // The buffer starts zeroed, so shorter text is terminated and no stray bytes reach the record.
  std::vector<char> buffer(static_cast<std::size_t>(DataSize()), 0);
  std::memcpy(buffer.data(), ansi.data(), ansi.size());
  SetData(buffer.data());
}

// Null raises, as in the base class. An empty but non-null text goes on to the Variant conversion,
// whereas AsFloat below treats an empty text as 0.
std::int32_t TStringField::AsInteger() const {
  if (IsNull()) DatabaseErrorFmt("Field '%s' has no value", {DisplayLabel()}, this);
  return Variant(AsString()).AsInteger();
}
double TStringField::AsFloat() const {
  const std::string s = AsString();
  return s.empty() ? 0.0 : Variant(s).AsDouble();
}
bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  return !s.empty() && Variant(s).AsBoolean();
}
Variant TStringField::Value() const {
  if (IsNull()) return Variant::Null();
  return Variant(AsString());
}
void TStringField::SetValue(const Variant& value) {
  // A clear variant becomes a null field and not an empty text.
  if (VarIsClear(value)) return Clear();
  SetAsString(value.AsString());
}

// Integers

TIntegerField::TIntegerField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {
  // The limits follow the storage width and sign, and every setter checks against them, so
  // narrowing to two bytes in SetAsInteger loses nothing.
  switch (type) {
    case ftSmallint:
      min_ = -32768, max_ = 32767;
      break;
    case ftWord:
      min_ = 0, max_ = 65535;
      break;
    default:
      min_ = std::numeric_limits<std::int32_t>::min(), max_ = std::numeric_limits<std::int32_t>::max();
  }
}

int TIntegerField::DataSize() const {
  return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4;
}

bool TIntegerField::ReadInt(std::int32_t& value) const {
  // Four bytes serve both widths. The type then decides how two bytes are read: FF FF is -1 in a
  // smallint field and 65535 in a word field.
  std::uint8_t buffer[4] = {};
  if (!GetData(buffer)) return false;
  if (DataType() == ftSmallint) {
    value = jzbytes::GetI16(buffer);
  } else if (DataType() == ftWord) {
    value = jzbytes::GetU16(buffer);
  } else {
    value = jzbytes::GetI32(buffer);
  }
  return true;
}

std::string TIntegerField::AsString() const {
  std::int32_t v = 0;
  return ReadInt(v) ? IntToStr(v) : std::string();
}
void TIntegerField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  double d = 0;
  // Parsing as a double lets the range be judged before any conversion to an integer. The
  // comparison with floor refuses fractions, so 2.5 is an error here, while SetAsFloat would round
  // it.
  if (!TryTextToDouble(value, d) || d != std::floor(d))
    throw EConvertError(Format("'%s' is not a valid integer value", {value}));
  // Must precede the cast, because converting an out-of-range double to an integer is undefined. A
  // double represents every 32-bit integer exactly, so the comparison is precise.
  if (d < min_ || d > max_)
    DatabaseErrorFmt("%s is not a valid value for field '%s'", {value, DisplayLabel()}, this);
  SetAsInteger(static_cast<std::int32_t>(d));
}
std::int32_t TIntegerField::AsInteger() const {
  std::int32_t v = 0;
  if (!ReadInt(v)) DatabaseErrorFmt("Field '%s' has no value", {DisplayLabel()}, this);
  return v;
}
void TIntegerField::SetAsInteger(std::int32_t value) {
  if (value < min_ || value > max_)
    DatabaseErrorFmt("%d is not a valid value for field '%s'", {value, DisplayLabel()}, this);
  std::uint8_t buffer[4] = {};
  if (DataSize() == 2) {
    // One unsigned write serves both two-byte types: -1 becomes 65535, whose bytes ReadInt turns
    // back into -1 for a smallint.
    jzbytes::PutU16(buffer, static_cast<std::uint16_t>(value));
  } else {
    jzbytes::PutI32(buffer, value);
  }
  SetData(buffer);
}
double TIntegerField::AsFloat() const {
  std::int32_t v = 0;
  return ReadInt(v) ? v : 0.0;
}
void TIntegerField::SetAsFloat(double value) {
  // Rounds by the current floating-point mode, which by default sends halves to the even
  // neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(value);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(r >= min_ && r <= max_))
    DatabaseErrorFmt("%s is not a valid value for field '%s'", {DoubleText(value), DisplayLabel()}, this);
  SetAsInteger(static_cast<std::int32_t>(r));
}
Variant TIntegerField::Value() const {
  std::int32_t v = 0;
  return ReadInt(v) ? Variant(v) : Variant::Null();
}
void TIntegerField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  if (value.VarType() == TVarType::varString) return SetAsString(value.AsString());
  // Taken as 64 bits so that a value beyond 32 bits reaches the range check whole instead of being
  // cut first.
  const std::int64_t v = value.AsInt64();
  if (v < min_ || v > max_)
    DatabaseErrorFmt("%s is not a valid value for field '%s'", {IntToStr(v), DisplayLabel()}, this);
  SetAsInteger(static_cast<std::int32_t>(v));
}

// Boolean

std::string TBooleanField::AsString() const {
  std::uint8_t buffer[2] = {};
  if (!GetData(buffer)) return std::string();
  // Any nonzero 16-bit value reads as true, not only the -1 that SetAsBoolean writes.
  return jzbytes::GetI16(buffer) != 0 ? "True" : "False";
}
void TBooleanField::SetAsString(const std::string& value) {
  // Case and surrounding blanks do not matter. Digits are not accepted, so "1" raises, and blank
  // text makes the field null.
  const std::string u = UpperCase(Trim(value));
  if (u.empty()) return Clear();
  if (u == "TRUE" || u == "T" || u == "YES" || u == "Y") return SetAsBoolean(true);
  if (u == "FALSE" || u == "F" || u == "NO" || u == "N") return SetAsBoolean(false);
  throw EConvertError(Format("'%s' is not a valid Boolean value", {value}));
}
bool TBooleanField::AsBoolean() const {
  std::uint8_t buffer[2] = {};
  return GetData(buffer) && jzbytes::GetI16(buffer) != 0;
}
void TBooleanField::SetAsBoolean(bool value) {
  std::uint8_t buffer[2];
  jzbytes::PutI16(buffer, value ? -1 : 0);
  SetData(buffer);
}
Variant TBooleanField::Value() const {
  std::uint8_t buffer[2] = {};
  if (!GetData(buffer)) return Variant::Null();
  return Variant(jzbytes::GetI16(buffer) != 0);
}
void TBooleanField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  SetAsBoolean(value.AsBoolean());
}

// Float

std::string TFloatField::AsString() const {
  std::uint8_t buffer[8] = {};
  return GetData(buffer) ? DoubleText(jzbytes::GetF64(buffer)) : std::string();
}
void TFloatField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  double d = 0;
  if (!TryTextToDouble(value, d))
    throw EConvertError(Format("'%s' is not a valid floating point value", {value}));
  SetAsFloat(d);
}
std::int32_t TFloatField::AsInteger() const {
  std::uint8_t buffer[8] = {};
  if (!GetData(buffer)) DatabaseErrorFmt("Field '%s' has no value", {DisplayLabel()}, this);
  return Variant(jzbytes::GetF64(buffer)).AsInteger();
}
double TFloatField::AsFloat() const {
  std::uint8_t buffer[8] = {};
  return GetData(buffer) ? jzbytes::GetF64(buffer) : 0.0;
}
void TFloatField::SetAsFloat(double value) {
  // Infinity and NaN are kept out of the record, so the readers need no test of their own.
  if (!std::isfinite(value))
    DatabaseErrorFmt("The value is not a valid number for field '%s'", {DisplayLabel()}, this);
  std::uint8_t buffer[8];
  jzbytes::PutF64(buffer, value);
  SetData(buffer);
}
Variant TFloatField::Value() const {
  std::uint8_t buffer[8] = {};
  return GetData(buffer) ? Variant(jzbytes::GetF64(buffer)) : Variant::Null();
}
void TFloatField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  SetAsFloat(value.AsDouble());
}

// Dates and times

int TDateTimeField::DataSize() const {
  // Dates and times are stored as 32-bit integers; only the combined type takes an 8-byte double.
  return DataType() == ftDateTime ? 8 : 4;
}

// Undoes the packing in SetAsDateTime: a date is a day count shifted by kDateDelta, a time is
// milliseconds within the day, and the combined type is milliseconds over both. For example, a
// time of 21600000 gives 0.25, which is 06:00. Null reads as 0.0.
TDateTime TDateTimeField::AsDateTime() const {
  std::uint8_t buffer[8] = {};
  if (!GetData(buffer)) return 0.0;
  switch (DataType()) {
    case ftDate:
      return static_cast<double>(jzbytes::GetI32(buffer)) - kDateDelta;
    case ftTime:
      return jzbytes::GetI32(buffer) / kMSecsPerDay;
    default:
      return jzbytes::GetF64(buffer) / kMSecsPerDay - kDateDelta;
  }
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value))
    DatabaseErrorFmt("The value is not a valid date for field '%s'", {DisplayLabel()}, this);
  std::uint8_t buffer[8] = {};
  switch (DataType()) {
    case ftDate: {
      const double days = std::floor(value) + kDateDelta;
      // The limits are tested on the double, so the cast below always fits in 32 bits.
      if (days < 1 || days > 3652059)
        DatabaseErrorFmt("The value is not a valid date for field '%s'", {DisplayLabel()}, this);
      jzbytes::PutI32(buffer, static_cast<std::int32_t>(days));
      break;
    }
    case ftTime: {
      const double fraction = std::fabs(value - std::trunc(value));
      // Capped at 86399999, the last millisecond of a day. Without it a fraction just below 1
      // would round to 86400000, which is no time of day.
      jzbytes::PutI32(buffer,
                      static_cast<std::int32_t>(std::min(86399999.0, std::round(fraction * kMSecsPerDay))));
      break;
    }
    default:
      jzbytes::PutF64(buffer, std::round((value + kDateDelta) * kMSecsPerDay));
  }
  SetData(buffer);
}

std::string TDateTimeField::AsString() const {
  // The null test is needed because AsDateTime gives 0.0 for null, which would otherwise print as
  // a real date.
  if (IsNull()) return std::string();
  const TDateTime v = AsDateTime();
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
  DecodeTime(v, h, n, s, ms);
  if (DataType() == ftTime) return Format("%.2d:%.2d:%.2d", {h, n, s});
  DecodeDate(v, y, m, d);
  std::string text = Format("%.2d.%.2d.%.4d", {d, m, y});
  // Midnight is left out of a combined value, so a pure date prints without a time. Milliseconds
  // are never printed, and they alone do not bring the time part in.
  if (DataType() == ftDateTime && (h != 0 || n != 0 || s != 0)) text += Format(" %.2d:%.2d:%.2d", {h, n, s});
  return text;
}

void TDateTimeField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  TDateTime v = 0;
  // Each type has its own parser: a time field takes no date, a date field takes exactly three
  // numbers, and the combined type takes a date with an optional time after a blank.
  const bool ok = DataType() == ftTime   ? TryStrToTime(value, v)
                  : DataType() == ftDate ? TryStrToDate(value, ShortDateFormat, v)
                                         : TryStrToDateTime(value, ShortDateFormat, v);
  if (!ok) throw EConvertError(Format("'%s' is not a valid date or time", {value}));
  SetAsDateTime(v);
}

Variant TDateTimeField::Value() const {
  if (IsNull()) return Variant::Null();
  return Variant::Date(AsDateTime());
}
void TDateTimeField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  if (value.VarType() == TVarType::varString) return SetAsString(value.AsString());
  SetAsDateTime(value.AsDateTime());
}

// Bytes

std::string TBytesField::AsString() const {
  // The string is a plain byte container here: the whole field comes back, embedded and trailing
  // zeros included, with no code page conversion.
  std::string buffer(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(buffer.data())) return std::string();
  return buffer;
}
void TBytesField::SetAsString(const std::string& value) {
  std::string buffer(static_cast<std::size_t>(DataSize()), '\0');
  // Shorter input leaves zeros at the end, longer input is cut to the field's length. Three bytes
  // written to a field of 5 read back as five.
  std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size()));
  SetData(buffer.data());
}
Variant TBytesField::Value() const {
  if (IsNull()) return Variant::Null();
  return Variant(AsString());
}
void TBytesField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  SetAsString(value.AsString());
}

// BLOB

void TBlobField::SaveToStream(TStream& stream) const {
  // Requires a dataset, which AsString checks before calling. The stream is released through Free
  // and not a bare delete, so its BeforeDestruction runs as well. The cast is needed only because
  // CreateBlobStream takes a non-const field.
  std::unique_ptr<TStream, void (*)(TStream*)> blob(
      DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead), [](TStream* s) { ::Free(s); });
  // No stream, which is what the dataset's own CreateBlobStream gives, leaves the target
  // untouched; the same answer in LoadFromStream is an error, because data would be lost.
  if (!blob) return;
  stream.CopyFrom(*blob, 0);
}

void TBlobField::LoadFromStream(TStream& stream) {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {FieldName()});
  CheckWritable();
  // BLOB bytes go through their own stream and bypass SetData, so the edit state has to be checked
  // here.
  if (DataSet()->State() != dsEdit && DataSet()->State() != dsInsert)
    DatabaseError("Dataset not in edit or insert mode", DataSet());
  std::unique_ptr<TStream, void (*)(TStream*)> blob(DataSet()->CreateBlobStream(this, bmWrite),
                                                    [](TStream* s) { ::Free(s); });
  if (!blob) DatabaseErrorFmt("Field '%s' cannot be written", {FieldName()}, this);
  // Rewinds the source: SetAsString hands over a stream that it has just written and that stands
  // at its end.
  stream.SetPosition(0);
  blob->CopyFrom(stream, 0);
  // Marks the field for FreeFieldBuffers, which calls CloseBlob only for modified BLOBs on Post,
  // Cancel, Delete and close.
  modified_ = true;
}

std::string TBlobField::AsString() const {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {FieldName()});
  TMemoryStream memory;
  SaveToStream(memory);
  std::string bytes(static_cast<std::size_t>(memory.Size()), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), memory.Memory(), bytes.size());
  // Only text BLOBs are converted from the code page; the bytes of the other kinds must come
  // through unchanged.
  return IsText() ? FromAnsi(bytes) : bytes;
}

void TBlobField::SetAsString(const std::string& value) {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {FieldName()});
  // Converted before the stream is opened for writing, so a character missing from the code page
  // raises while the old content is still whole.
  const std::string bytes = IsText() ? ToAnsi(value) : value;
  TMemoryStream memory;
  memory.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  LoadFromStream(memory);
}

Variant TBlobField::Value() const {
  if (IsNull()) return Variant::Null();
  return Variant(AsString());
}
void TBlobField::SetValue(const Variant& value) {
  if (VarIsClear(value)) return Clear();
  SetAsString(value.AsString());
}

// The caller owns a field created without an owner. Null means that no class exists for the type,
// as for ftBCD and ftVarBytes, and CreateFields turns that into an error. The four text types all
// share TStringField, which is why BindFields accepts a string field for each of them.
TField* CreateFieldOfType(TFieldType type, TComponent* owner, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return new TStringField(owner, size);
    case ftSmallint:
      return new TSmallintField(owner);
    case ftInteger:
      return new TIntegerField(owner);
    case ftWord:
      return new TWordField(owner);
    case ftAutoInc:
      return new TAutoIncField(owner);
    case ftBoolean:
      return new TBooleanField(owner);
    case ftFloat:
      return new TFloatField(owner);
    case ftCurrency:
      return new TCurrencyField(owner);
    case ftDate:
      return new TDateField(owner);
    case ftTime:
      return new TTimeField(owner);
    case ftDateTime:
      return new TDateTimeField(owner);
    case ftBytes:
      return new TBytesField(owner, size);
    case ftBlob:
      return new TBlobField(owner);
    case ftMemo:
      return new TMemoField(owner);
    case ftGraphic:
      return new TGraphicField(owner);
    case ftFmtMemo:
      return new TFmtMemoField(owner);
    case ftParadoxOle:
      return new TParadoxOleField(owner);
    case ftDBaseOle:
      return new TDBaseOleField(owner);
    case ftTypedBinary:
      return new TTypedBinaryField(owner);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// The dataset

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), field_defs_(this) {}

// Closes while the object is still complete, so the overrides of CloseCursor and InternalClose can
// run. In the destructor they would no longer be reached.
void TDataSet::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // A close that fails while the dataset goes away has no one to report to.
  }
  DetachAll();
  TComponent::BeforeDestruction();
}

// For a dataset deleted without Free. A second DetachAll finds both lists empty.
TDataSet::~TDataSet() {
  DetachAll();
}

void TDataSet::DetachAll() {
  // Clearing dataset_ first keeps the field's destructor from calling RemoveField on this dataset.
  // Only fields without an owner are deleted; persistent ones live on, detached.
  for (TField* field : std::vector<TField*>(fields_)) {
    field->dataset_ = nullptr;
    if (field->Owner() == nullptr) delete field;
  }
  fields_.clear();
  // The loop runs over a copy because SetDataSet(nullptr) takes the source out of sources_.
  for (TDataSource* source : std::vector<TDataSource*>(sources_)) source->SetDataSet(nullptr);
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  // An activation asked for while the owner was being read is carried out now.
  if (streamed_active_) {
    // Cleared before the activation, so an open that raises is not attempted again by a later
    // Loaded.
    streamed_active_ = false;
    SetActive(true);
  }
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::SetActive(bool value) {
  // While the form is being read, fields and properties may still be arriving, so the wish is only
  // noted and Loaded acts on it. The last value set wins.
  if (HasState(csLoading) || HasState(csReading)) {
    streamed_active_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    OpenDataset();
  } else {
    CloseDataset();
  }
}

// Opens the cursor, allocates the buffers and fetches the first record before any link hears of
// it. BeforeOpen fires outside the try block, so a handler can veto the opening by raising.
void TDataSet::OpenDataset() {
  Fire(BeforeOpen, this);
  state_ = dsOpening;
  try {
    // Must be read before OpenCursor, which may create fields. An empty list at this point means
    // that the dataset has no persistent fields and works with default ones.
    default_fields_ = fields_.empty();
    OpenCursor(false);
    // One buffer more than the visible count: the extra one takes the record being fetched, so
    // that a failed fetch spares the active one.
    SetBufListSize(BufferCount() + 1);
    ClearBuffers();
    bof_ = true;
    // Nothing fetched at the start means an empty set: bof_ and eof_ are then both true.
    if (FetchIntoActive(gmNext, true) != grOK) eof_ = true;
  } catch (...) {
    state_ = dsInactive;
    // The cursor goes again, through the override, so a descendant releases what it holds.
    CloseCursor();
    throw;
  }
  state_ = dsInactive;
  // Sends deUpdateState, on which the links turn active. It comes after the first fetch, so a
  // control that reads at once finds a record.
  SetState(dsBrowse);
  Fire(AfterOpen, this);
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::CloseDataset() {
  Fire(BeforeClose, this);
  // The links learn of the closing while buffers and cursor still exist; only then are these
  // released.
  SetState(dsInactive);
  CloseCursor();
  Fire(AfterClose, this);
}

// With info_query only the field definitions are read, and the cursor is not opened.
void TDataSet::OpenCursor(bool info_query) {
  if (info_query) {
    InternalInitFieldDefs();
  } else {
    InternalOpen();
  }
}

void TDataSet::CloseCursor() {
  // Goes first because closing a BLOB may need the field, its buffer and the cursor, all of which
  // are given up below.
  FreeFieldBuffers();
  SetBufListSize(0);
  has_record_ = false;
  bof_ = eof_ = true;
  InternalClose();
}

void TDataSet::SetBufListSize(int count) {
  while (static_cast<int>(buffers_.size()) > count) {
    TRecordBuffer buffer = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(buffer);
  }
  while (static_cast<int>(buffers_.size()) < count) {
    // The slot is made before the buffer, so a failing push_back cannot leak one. If the
    // allocation raises, a null entry stays behind, and the next shrink hands it to
    // FreeRecordBuffer.
    buffers_.push_back(nullptr);
    buffers_.back() = AllocRecordBuffer();
  }
}

// Sets neither end flag; the caller does that once it knows where the cursor stands. A pending
// cursor move is dropped too, so call this only just before positioning the cursor afresh.
void TDataSet::ClearBuffers() {
  has_record_ = false;
  bof_ = eof_ = false;
  cursor_moved_ = false;
}

// Reads into the spare buffer and swaps it in on success. On any other result the active record
// and has_record_ remain as they were, which MoveBy relies on at either end.
TGetResult TDataSet::FetchIntoActive(TGetMode mode, bool do_check) {
  const TGetResult result = GetRecord(TempBuffer(), mode, do_check);
  if (result == grOK) {
    std::swap(buffers_[0], buffers_[1]);
    has_record_ = true;
    GetCalcFields(ActiveBuffer());
  }
  return result;
}

void TDataSet::SetState(TDataSetState state) {
  // Setting the same state again sends no event and, just as important, keeps modified_.
  if (state == state_) return;
  state_ = state;
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Switches the state without an event, for short internal reads. The modified flag goes on a
// stack, so such calls may nest, and each one needs its RestoreState, best through a ScopeGuard as
// in OldValue.
TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState old = state_;
  saved_modified_.push_back(modified_);
  state_ = state;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) {
  state_ = state;
  if (!saved_modified_.empty()) {
    modified_ = saved_modified_.back();
    saved_modified_.pop_back();
  }
}

// Brings the underlying cursor back to the active record when something has moved it. Operations
// that work on the current record call this first; it costs nothing when cursor_moved_ is clear.
void TDataSet::UpdateCursorPos() {
  if (!cursor_moved_) return;
  if (has_record_) {
    const TBookmarkFlag flag = GetBookmarkFlag(ActiveBuffer());
    if (flag == bfCurrent || flag == bfInserted) {
      InternalSetToRecord(ActiveBuffer());
    } else if (flag == bfBOF) {
      InternalFirst();
    } else {
      InternalLast();
    }
  } else if (eof_ && !bof_) {
    InternalLast();
  } else {
    InternalFirst();
  }
  cursor_moved_ = false;
}

void TDataSet::DoBeforeScroll() {
  Fire(BeforeScroll, this);
}

void TDataSet::DoAfterScroll() {
  Fire(AfterScroll, this);
}

// CheckBrowseMode comes first because it may post or cancel a pending edit, which needs the
// buffers that are cleared next.
void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  InternalFirst();
  bof_ = true;
  // InternalFirst stands before the first record, so gmNext fetches it. Last mirrors this with
  // gmPrior.
  if (FetchIntoActive(gmNext, true) != grOK) eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  InternalLast();
  eof_ = true;
  if (FetchIntoActive(gmPrior, true) != grOK) bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Returns the signed number of records really moved. On the second of three records MoveBy(5)
// reaches the third, fails on the next fetch, sets eof_ and returns 1. When already at that end
// nothing is fetched, but the scroll events still fire and the result is 0.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  if (distance == 0) return 0;
  DoBeforeScroll();
  const bool forward = distance > 0;
  int moved = 0;
  if ((forward && !eof_) || (!forward && !bof_)) {
    bof_ = eof_ = false;
    for (int n = std::abs(distance); n > 0; --n) {
      UpdateCursorPos();
      const TGetResult result = FetchIntoActive(forward ? gmNext : gmPrior, true);
      if (result != grOK) {
        // The active record stays; the cursor is off it now.
        (forward ? eof_ : bof_) = true;
        // The failed fetch left the cursor beyond the active record; this makes the next
        // UpdateCursorPos bring it back.
        CursorPosChanged();
        break;
      }
      ++moved;
    }
    // Sent once for the whole move, with the count of steps, which is positive in both directions.
    if (moved != 0) DataEvent(deDataSetScroll, moved);
  }
  DoAfterScroll();
  return forward ? moved : -moved;
}

int TDataSet::RecordCount() {
  CheckActive();
  return GetRecordCount();
}

// Reloads the active record from the cursor and tells the links. With rmExact the very record must
// be there or an error is raised; otherwise a neighbour will do.
void TDataSet::Resync(TResyncMode mode) {
  if (mode.Has(rmExact)) {
    // Marked as moved beforehand, so that after a failed read the next operation returns to the
    // old active record, which is still in its buffer.
    CursorPosChanged();
    if (GetRecord(TempBuffer(), gmCurrent, true) != grOK) DatabaseError("Record not found", this);
    std::swap(buffers_[0], buffers_[1]);
    has_record_ = true;
    GetCalcFields(ActiveBuffer());
  } else if (GetRecord(TempBuffer(), gmCurrent, false) == grOK ||
             GetRecord(TempBuffer(), gmNext, false) == grOK ||
             GetRecord(TempBuffer(), gmPrior, false) == grOK) {
    std::swap(buffers_[0], buffers_[1]);
    has_record_ = true;
    bof_ = eof_ = false;
    GetCalcFields(ActiveBuffer());
  } else {
    ClearBuffers();
    bof_ = eof_ = true;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh, this);
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  Fire(AfterRefresh, this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // The links are told before modified_ is looked at, since a control may answer by writing its
  // pending text into a field, and this decides between Post and Cancel.
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      if (modified_) {
        Post();
      } else {
        // An edit or insert without a change is dropped, so moving off an untouched new record
        // stores nothing.
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (IsEmpty()) {
    // A closed dataset gets its own error here instead of an attempt to append.
    CheckActive();
    return Append();
  }
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  Fire(BeforeEdit, this);
  // InternalEdit works on the cursor's record, so the cursor has to stand on the active one first.
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  Fire(AfterEdit, this);
}

void TDataSet::InitRecord(TRecordBuffer buffer, bool append) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Neither flag is bfCurrent, so GetBookmark yields nothing for a new record. An appended one
  // carries bfEOF, which sends UpdateCursorPos to the end.
  SetBookmarkFlag(buffer, append ? bfEOF : bfInserted);
}

void TDataSet::BeginInsertAppend(bool append) {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
  Fire(BeforeInsert, this);
  DoBeforeScroll();
  InternalInsert();
  InitRecord(ActiveBuffer(), append);
  has_record_ = true;
  bof_ = eof_ = false;
  // The inserted record stands where the cursor is not: the next move repositions it.
  CursorPosChanged();
  // The state has to be dsInsert before OnNewRecord fires, so that the handler can fill in default
  // values.
  SetState(dsInsert);
  DoOnNewRecord();
  // Defaults set in OnNewRecord do not count as changes: a record the user never touched is
  // cancelled, not posted, by CheckBrowseMode.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  Fire(AfterInsert, this);
  DoAfterScroll();
}

void TDataSet::DoOnNewRecord() {
  Fire(OnNewRecord, this);
}

void TDataSet::InternalPost() {
  for (TField* field : fields_) {
    // Calculated and read-only fields are exempt, as the user could not supply their values. An
    // error here leaves the dataset in its edit state, so the record can be completed and posted
    // again.
    if (field->FieldKind() == fkData && field->Required() && !field->ReadOnly() && field->IsNull())
      DatabaseErrorFmt("Field '%s' must have a value", {field->DisplayLabel()}, this);
  }
}

void TDataSet::FreeFieldBuffers() {
  for (TField* field : fields_) {
    auto* blob = dynamic_cast<TBlobField*>(field);
    if (blob != nullptr && blob->Modified()) {
      CloseBlob(field);
      blob->SetModified(false);
    }
  }
}

void TDataSet::Post() {
  // Asks the links to write what their controls hold into the fields. It has to come before the
  // required-field check in InternalPost.
  DataEvent(deUpdateRecord, 0);
  if (state_ != dsEdit && state_ != dsInsert) {
    // Posting in dsSetKey ends here without an error, after the controls have delivered their
    // values.
    if (state_ == dsSetKey) return;
    DatabaseError("Dataset not in edit or insert mode", this);
  }
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforePost, this);
  // An edited record is written at its own place, so the cursor must stand on it. An inserted
  // record has no place yet.
  if (state_ == dsEdit) UpdateCursorPos();
  InternalPost();
  FreeFieldBuffers();
  // The state changes only after the write has succeeded, and before Resync, so the record is
  // reloaded in browse mode.
  SetState(dsBrowse);
  Resync({});
  Fire(AfterPost, this);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforeCancel, this);
  const bool was_editing = state_ == dsEdit;
  UpdateCursorPos();
  // Only an edit has something to undo in the underlying record; an inserted one disappears with
  // its buffer on Resync.
  if (was_editing) InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterCancel, this);
}

void TDataSet::Delete() {
  CheckActive();
  // A record still being inserted is not stored yet, so deleting it means cancelling it.
  if (state_ == dsInsert || state_ == dsSetKey) return Cancel();
  if (IsEmpty()) DatabaseError("Cannot perform this operation on an empty dataset", this);
  DataEvent(deCheckBrowseMode, 0);
  Fire(BeforeDelete, this);
  DoBeforeScroll();
  UpdateCursorPos();
  InternalDelete();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterDelete, this);
  DoAfterScroll();
}

void TDataSet::InternalAddRecordValues(const std::vector<Variant>& values, bool append) {
  BeginInsertAppend(append);
  // Values go to the fields by position. Surplus values are ignored, and clear ones are skipped,
  // which leaves the defaults from OnNewRecord in place.
  const std::size_t n = std::min(values.size(), fields_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!VarIsClear(values[i])) fields_[i]->SetValue(values[i]);
  Post();
}

// Fields

TField* TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return fields_[static_cast<std::size_t>(index)];
}

TField* TDataSet::FindField(const std::string& name) const {
  for (TField* field : fields_)
    if (SameName(field->FieldName(), name)) return field;
  return nullptr;
}

TField* TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseErrorFmt("Field '%s' not found", {name}, this);
  return field;
}

void TDataSet::GetFieldList(std::vector<TField*>& list, const std::string& names) const {
  list.clear();
  for (const std::string& name : SplitNames(names)) list.push_back(FieldByName(name));
}

Variant TDataSet::FieldValues(const std::string& names) const {
  std::vector<TField*> list;
  GetFieldList(list, names);
  // One name gives the plain value; two or more, as in "Country;City", give a variant array in the
  // order of the names. SetFieldValues expects the same shape.
  if (list.size() == 1) return list[0]->Value();
  std::vector<Variant> values;
  for (TField* field : list) values.push_back(field->Value());
  return VarArrayOf(std::move(values));
}

void TDataSet::SetFieldValues(const std::string& names, const Variant& value) {
  std::vector<TField*> list;
  GetFieldList(list, names);
  if (list.size() == 1) return list[0]->SetValue(value);
  for (std::size_t i = 0; i < list.size(); ++i) list[i]->SetValue(value[static_cast<int>(i)]);
}

// Does no checks of its own: the caller must make sure that the field belongs to no dataset yet,
// as SetDataSet does.
void TDataSet::AddField(TField* field) {
  fields_.push_back(field);
  field->dataset_ = this;
}

void TDataSet::RemoveField(TField* field) {
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
  field->dataset_ = nullptr;
}

void TDataSet::CreateFields() {
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const TFieldDef* def = field_defs_.Items(i);
    // Created without an owner, which is the mark by which DestroyFields and DetachAll know the
    // fields they have to free.
    TField* field = CreateFieldOfType(def->DataType(), nullptr, def->Size());
    if (field == nullptr)
      DatabaseErrorFmt("Field '%s' is of a type that has no field class", {def->Name()}, this);
    field->SetFieldName(def->Name());
    field->SetRequired(def->Required());
    AddField(field);
  }
}

void TDataSet::DestroyFields() {
  // Only the default fields are the dataset's: persistent fields belong to their owner.
  for (TField* field : std::vector<TField*>(fields_)) {
    if (field->Owner() == nullptr) {
      RemoveField(field);
      field->Free();
    }
  }
}

// Ties each field to its definition, or undoes that. Stored fields get the number of the column
// with their name; the others get -1 and an offset into the calculated area. Run it again whenever
// the field list or a size changes.
void TDataSet::BindFields(bool binding) {
  calc_fields_size_ = 0;
  for (TField* field : fields_) {
    if (!binding) {
      if (field->FieldKind() == fkData) field->field_no_ = 0;
      continue;
    }
    if (field->FieldKind() == fkData) {
      const TFieldDef* def = field_defs_.Find(field->FieldName());
      const bool text = [](TFieldType t) {
        return t == ftString || t == ftFixedChar || t == ftWideString || t == ftGuid;
      }(def->DataType());
      // Persistent fields may differ from the column in two ways: a string field serves all four
      // text types, and an integer field serves an auto-increment column.
      const bool compatible = def->DataType() == field->DataType() ||
                              (text && field->DataType() == ftString) ||
                              (def->DataType() == ftAutoInc && field->DataType() == ftInteger);
      if (!compatible) DatabaseErrorFmt("Type mismatch for field '%s'", {field->FieldName()}, this);
      field->field_no_ = def->FieldNo();
    } else {
      field->field_no_ = -1;
      field->offset_ = calc_fields_size_;
      // Each calculated field takes one byte more than its data. Fields of 4 and 8 bytes get the
      // offsets 0 and 5 and a total of 14.
      calc_fields_size_ += field->DataSize() + 1;
    }
  }
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  // The buffer is the calculation buffer from here on also without calculated fields, so that
  // the calculated-fields state reads the data fields of the buffer just computed.
  calc_buffer_ = buffer;
  if (calc_fields_size_ <= 0) return;
  // In dsCalcFields a write does not set modified_ and does not start another calculation, see
  // DataEvent. Clearing beforehand leaves null in every field that the handler does not set.
  const TDataSetState old = SetTempState(dsCalcFields);
  const ScopeGuard restore([&] { RestoreState(old); });
  ClearCalcFields(buffer);
  Fire(OnCalcFields, this);
}

// Bookmarks

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  // An empty bookmark means that there is no stored record to return to: the dataset is not
  // browsing, has no record, or stands on a new one. GotoBookmark ignores such a bookmark.
  if (state_ == dsBrowse && has_record_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
    bookmark.resize(static_cast<std::size_t>(bookmark_size_));
    GetBookmarkData(ActiveBuffer(), bookmark);
  }
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  // A bookmark of another size was taken under another index: it names no record now.
  if (static_cast<int>(bookmark.size()) != bookmark_size_) DatabaseError("Record not found", this);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  // Exact, because landing on a neighbour would be wrong here: a record that has gone raises
  // "Record not found".
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  return false;
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  return 0;
}

// This implementation finds nothing and moves nothing, so false is the honest answer for a dataset
// without a search of its own.
bool TDataSet::Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options) {
  return false;
}

Variant TDataSet::Lookup(const std::string& key_fields, const Variant& key_values,
                         const std::string& result_fields) {
  return Variant::Null();
}

TStream* TDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  return nullptr;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler, std::uintptr_t handler_id) {
  // Function objects cannot be compared, so the id stands for the handler's identity: the same
  // nonzero id means that it is already installed. An id of 0 always replaces.
  if (handler_id != 0 && handler_id == on_filter_record_id_) return;
  on_filter_record_ = std::move(handler);
  on_filter_record_id_ = on_filter_record_ ? handler_id : 0;
}

// Controls and events

void TDataSet::DisableControls() {
  if (disable_count_++ == 0) state_change_while_disabled_ = false;
}

void TDataSet::EnableControls() {
  if (disable_count_ == 0) return;
  if (--disable_count_ == 0) {
    // The state goes first: a link that is still inactive would ignore the deDataSetChange that
    // follows.
    if (state_change_while_disabled_) DataEvent(deUpdateState, 0);
    DataEvent(deDataSetChange, 0);
  }
}

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  // For this event info carries the TField pointer. The bookkeeping and OnChange come before the
  // disable test, so they work with controls disabled too.
  if (event == deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    if (field != nullptr && field->FieldKind() == fkData && state_ != dsCalcFields) modified_ = true;
    // Calculated fields may depend on the changed one, so they are computed again, though only
    // while editing. GetCalcFields switches to dsCalcFields, which keeps writes made there from
    // recursing.
    if ((state_ == dsEdit || state_ == dsInsert) && auto_calc_fields_ && calc_fields_size_ > 0)
      GetCalcFields(ActiveBuffer());
    if (field != nullptr && field->OnChange) field->OnChange(field);
  }
  if (disable_count_ > 0) {
    if (event == deUpdateState) state_change_while_disabled_ = true;
    return;
  }
  // A copy is walked, so a handler may attach or detach a source without upsetting the loop.
  for (TDataSource* source : std::vector<TDataSource*>(sources_)) source->DataEvent(event, info);
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  return source != nullptr && source->IsLinkedTo(this);
}

// ---------------------------------------------------------------------------------------------
// Data sources and links

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  // Checked before anything is changed, so a refused assignment leaves the old connection whole.
  if (dataset != nullptr && dataset->IsLinkedTo(this))
    DatabaseError("Circular datalinks are not allowed", this);
  if (dataset_ != nullptr) {
    auto& s = dataset_->sources_;
    s.erase(std::remove(s.begin(), s.end(), this), s.end());
    RemoveFreeNotification(dataset_);
  }
  dataset_ = dataset;
  if (dataset_ != nullptr) {
    dataset_->sources_.push_back(this);
    // Asks to be told when the dataset is freed; Notification then drops the pointer. The old link
    // is undone above for the same reason.
    FreeNotification(dataset_);
  }
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateActive();
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateActive();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataset) const {
  // Follows the chain dataset -> its master's source -> ... ; bounded against a cycle.
  const TDataSource* source = this;
  for (int depth = 0; source != nullptr && depth < 64; ++depth) {
    if (source->dataset_ == nullptr) return false;
    if (source->dataset_ == dataset) return true;
    source = source->dataset_->GetDataSource();
  }
  return false;
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  // Compared with dataset_, since notifications about other components arrive here as well.
  if (operation == TOperation::opRemove && component == dataset_) SetDataSet(nullptr);
  TComponent::Notification(component, operation);
}

void TDataSource::BeforeDestruction() {
  SetDataSet(nullptr);
  // A link outlives its source: it is only detached, and turns inactive if it was active. The copy
  // is needed because SetDataSource edits links_.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
  TComponent::BeforeDestruction();
}

TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info) {
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->DataEvent(event, info);
}

// Only leaves the source's list. UpdateActive is not called, since during destruction the
// overrides of ActiveChanged can no longer be reached.
TDataLink::~TDataLink() {
  if (source_ != nullptr) {
    auto& l = source_->links_;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_ != nullptr) {
    auto& l = source_->links_;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
  }
  source_ = source;
  if (source_ != nullptr) source_->links_.push_back(this);
  UpdateActive();
}

// Works out both flags afresh and calls back only on a change. Each flag is stored before its
// callback, so a nested call sees the new value and does not repeat it. Editing is judged after
// ActiveChanged, which may have altered the state.
void TDataLink::UpdateActive() {
  const bool active = source_ != nullptr && source_->Enabled() && source_->DataSet() != nullptr &&
                      source_->DataSet()->Active();
  if (active != active_) {
    active_ = active;
    ActiveChanged();
  }
  const bool editing = active_ && (source_->State() == dsEdit || source_->State() == dsInsert);
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info) {
  // Handled before the activity test, as this is the event that makes an inactive link active.
  if (event == deUpdateState) return UpdateActive();
  if (!active_) return;
  switch (event) {
    case deFieldChange:
      RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
      // Null stands for the whole record, in contrast to the single field passed above.
      RecordChanged(nullptr);
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled(static_cast<int>(info));
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateData();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    default:
      break;
  }
}

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == field_names_) return;
  field_names_ = names;
  if (Active()) ActiveChanged();
}

// Resolves the names to fields each time the link turns active. An unknown name raises, and the
// list is emptied first so that no partial key is left.
void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(fields_, field_names_);
    } catch (...) {
      fields_.clear();
      throw;
    }
    if (OnMasterChange) OnMasterChange(detail_);
  } else if (OnMasterDisable) {
    OnMasterDisable(detail_);
  }
}

void TMasterDataLink::RecordChanged(TField* field) {
  // Without resolved fields there is no master key that could have changed.
  if (!Active() || !OnMasterChange || fields_.empty()) return;
  // A change to a field outside the master key does not disturb the detail; a null field means the
  // whole record and always counts.
  if (field != nullptr && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  OnMasterChange(detail_);
}

void TMasterDataLink::LayoutChanged() {
  // The fields may have been replaced, so the stored pointers are looked up again.
  ActiveChanged();
}

// ---------------------------------------------------------------------------------------------
// Parameters

void TParam::SetValue(const Variant& value) {
  value_ = value;
  // A null assigned on purpose also counts as bound.
  bound_ = true;
}

// Gives the bytes that GetData writes, so the caller sizes its buffer with this first. The
// branches of the two must stay in step. Text includes its terminating zero: "abc" needs 4 bytes.
int TParam::GetDataSize() const {
  switch (type_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return static_cast<int>(ToAnsi(value_.AsString()).size()) + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
      return 8;
    case ftBytes:
    case ftVarBytes:
      return static_cast<int>(value_.AsString().size());
    case ftMemo:
    case ftFmtMemo:
      // Memo text carries no terminator, so its length has to travel separately.
      return static_cast<int>(ToAnsi(value_.AsString()).size());
    default:
      // The other BLOB kinds: their bytes as they are.
      return IsBlobFieldType(type_) ? static_cast<int>(value_.AsString().size()) : 0;
  }
}

// Does not check the buffer's length; it must hold at least GetDataSize bytes. A type that is
// neither listed nor a BLOB writes nothing, matching the size 0.
void TParam::GetData(void* buffer) const {
  auto* b = static_cast<std::uint8_t*>(buffer);
  switch (type_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: {
      const std::string ansi = ToAnsi(value_.AsString());
      std::memcpy(b, ansi.data(), ansi.size());
      b[ansi.size()] = 0;
      break;
    }
    case ftSmallint:
    case ftWord:
      // Both two-byte types share the unsigned form, as in TIntegerField::SetAsInteger: -1 is
      // written as 65535, which has the same bytes.
      jzbytes::PutU16(b, static_cast<std::uint16_t>(value_.AsInteger()));
      break;
    case ftBoolean:
      jzbytes::PutI16(b, value_.AsBoolean() ? -1 : 0);
      break;
    case ftInteger:
    case ftAutoInc:
      jzbytes::PutI32(b, value_.AsInteger());
      break;
    case ftDate:
      // Uses the same day count as a date field, so that a parameter can be compared with stored
      // dates.
      jzbytes::PutI32(b, static_cast<std::int32_t>(std::floor(value_.AsDateTime())) + kDateDelta);
      break;
    case ftTime: {
      const double t = value_.AsDateTime();
      jzbytes::PutI32(b, static_cast<std::int32_t>(std::round(std::fabs(t - std::trunc(t)) * kMSecsPerDay)));
      break;
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      jzbytes::PutF64(b, value_.AsDouble());
      break;
    case ftDateTime:
      jzbytes::PutF64(b, std::round((value_.AsDateTime() + kDateDelta) * kMSecsPerDay));
      break;
    case ftMemo:
    case ftFmtMemo: {
      const std::string ansi = ToAnsi(value_.AsString());
      std::memcpy(b, ansi.data(), ansi.size());
      break;
    }
    case ftBytes:
    case ftVarBytes: {
      const std::string bytes = value_.AsString();
      std::memcpy(b, bytes.data(), bytes.size());
      break;
    }
    default:
      if (IsBlobFieldType(type_)) {
        const std::string bytes = value_.AsString();
        std::memcpy(b, bytes.data(), bytes.size());
      }
      break;
  }
}

TParam* TParams::CreateParam(TFieldType type, const std::string& name) {
  items_.push_back(std::make_unique<TParam>(name, type));
  return items_.back().get();
}

TParam* TParams::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<std::size_t>(index)].get();
}

// Returns null for an unknown name, where ParamByName raises. With duplicate names the first one
// is found.
TParam* TParams::FindParam(const std::string& name) const {
  for (const auto& p : items_)
    if (SameName(p->Name(), name)) return p.get();
  return nullptr;
}

TParam* TParams::ParamByName(const std::string& name) const {
  TParam* p = FindParam(name);
  if (p == nullptr) DatabaseErrorFmt("Parameter '%s' not found", {name});
  return p;
}

// Copies by name, not position. Parameters unknown here are skipped, and those missing from the
// source keep their values.
void TParams::AssignValues(const TParams& source) {
  for (const auto& p : source.items_) {
    TParam* mine = FindParam(p->Name());
    if (mine == nullptr) continue;
    mine->SetDataType(p->DataType());
    mine->SetValue(p->Value());
    // Has to come last, since SetValue marks the parameter as bound even when the source was not.
    mine->SetBound(p->Bound());
  }
}
