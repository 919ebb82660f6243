#pragma once
// The class library's database unit: its database error, base of the engine's dataset errors, and
// the types of its dataset framework.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/classes.h"
#include "classlib/streams.h"
#include "classlib/sysutils.h"
#include "classlib/variants.h"

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EDatabaseError with the text; with a named component the text is prefixed by
// "<name>: ", so the user sees which dataset or field refused.
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
// The same with a Format of the text and arguments.
[[noreturn]] void DatabaseErrorFmt(std::string_view format, const TVarRecs& args,
                                   const TComponent* component = nullptr);

// A small set of the members of an enumeration whose values run from 0 below 32.
template <typename E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> members) {
    for (E m : members) Include(m);
  }
  constexpr bool Has(E m) const { return (bits_ & Bit(m)) != 0; }
  constexpr void Include(E m) { bits_ |= Bit(m); }
  constexpr void Exclude(E m) { bits_ &= ~Bit(m); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TSet&) const = default;

 private:
  static constexpr std::uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
  std::uint32_t bits_ = 0;
};

enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftFixedChar,
  ftWideString,
  ftGuid,
};
using enum TFieldType;

// The BLOB kinds: content only through a BLOB stream.
bool IsBlobFieldType(TFieldType type);

// Logical field types of the client form of a field, and of the constants of filter expression
// blocks; with the logical subtypes that refine them.
namespace logical {
constexpr int kText = 1;  // zero-terminated text
constexpr int kDate = 2;  // int32 days, 1 January of year 1 = day 1
constexpr int kBlob = 3;
constexpr int kBoolean = 4;  // 16-bit, non-zero = True
constexpr int kInt16 = 5;
constexpr int kInt32 = 6;
constexpr int kFloat = 7;  // double
constexpr int kBytes = 9;
constexpr int kTime = 10;      // int32 milliseconds of the day
constexpr int kDateTime = 11;  // double milliseconds on the year-1 scale
constexpr int kUInt16 = 12;
constexpr int kUInt32 = 13;
constexpr int kFloat80 = 14;  // 10-byte extended

constexpr int kSubMoney = 21;
constexpr int kSubMemo = 22;
constexpr int kSubBinary = 23;
constexpr int kSubFmtMemo = 24;
constexpr int kSubOle = 25;
constexpr int kSubGraphic = 26;
constexpr int kSubOle2 = 27;
constexpr int kSubTypedBinary = 28;
constexpr int kSubAutoInc = 29;
}  // namespace logical

// The logical type of a field type, as filter constants are typed; 0 for a type without one.
int FieldTypeToLogical(TFieldType type);

// The class library's day count of 1899-12-30 (day 0 of TDateTime) on the scale where 1 January
// of year 1 is day 1, and the milliseconds of a day.
constexpr int kDateDelta = 693594;
constexpr double kMSecsPerDay = 86400000.0;

enum class TFilterOption { foCaseInsensitive, foNoPartialCompare };
using enum TFilterOption;
using TFilterOptions = TSet<TFilterOption>;

// ---------------------------------------------------------------------------------------------
// The dataset framework

class TDataSet;
class TField;
class TDataSource;
class TDataLink;

enum class TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsInternalCalc,
  dsOpening,
};
using enum TDataSetState;

enum class TGetMode { gmCurrent, gmNext, gmPrior };
using enum TGetMode;
enum class TGetResult { grOK, grBOF, grEOF, grError };
using enum TGetResult;
// The flag of a record buffer; 0 means the buffer holds the current record.
enum class TBookmarkFlag : std::uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
using enum TBookmarkFlag;

enum class TResyncModeItem { rmExact, rmCenter };
using enum TResyncModeItem;
using TResyncMode = TSet<TResyncModeItem>;
enum class TLocateOption { loCaseInsensitive, loPartialKey };
using enum TLocateOption;
using TLocateOptions = TSet<TLocateOption>;
enum class TBlobStreamMode { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };
using enum TBlobStreamMode;
enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };
using enum TFieldKind;
enum class TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression };
using enum TIndexOption;
using TIndexOptions = TSet<TIndexOption>;
enum class TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
};
using enum TDataEvent;

// A bookmark: the bytes a dataset gives for its current record, with their size.
using TBookmark = std::vector<std::uint8_t>;
// A record buffer of the dataset's own layout.
using TRecordBuffer = std::uint8_t*;

using TDataSetNotifyEvent = std::function<void(TDataSet* dataset)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataset, bool& accept)>;
using TFieldNotifyEvent = std::function<void(TField* field)>;

// Dates and times as texts: the short date format's order of day, month and year ("dd.mm.yyyy"),
// any non-digits as separators; times "hh:nn[:ss]". False for text that is no valid value.
bool TryStrToDate(std::string_view text, std::string_view short_date_format, TDateTime& out);
bool TryStrToTime(std::string_view text, TDateTime& out);
// "date" or "date time".
bool TryStrToDateTime(std::string_view text, std::string_view short_date_format, TDateTime& out);

// ---------------------------------------------------------------------------------------------
// Field definitions

class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* owner, std::string name, TFieldType type, int size, bool required, int field_no)
      : owner_(owner),
        name_(std::move(name)),
        type_(type),
        size_(size),
        required_(required),
        field_no_(field_no) {}
  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  bool Required() const { return required_; }
  int FieldNo() const { return field_no_; }
  void SetFieldNo(int no) { field_no_ = no; }
  TFieldDefs* Collection() const { return owner_; }

 private:
  TFieldDefs* owner_;
  std::string name_;  // UTF-8
  TFieldType type_;
  int size_;
  bool required_;
  int field_no_;  // 1-based; the position + 1 unless set
};

// The fields a dataset's records hold, as the dataset describes them. Names are looked up
// without regard to ASCII case.
class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataset) : dataset_(dataset) {}
  void Clear();
  // field_no 0: the position + 1. Raises for a name already present.
  TFieldDef* Add(const std::string& name, TFieldType type, int size = 0, bool required = false,
                 int field_no = 0);
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError outside 0 ... Count - 1.
  TFieldDef* Items(int index) const;
  int IndexOf(const std::string& name) const;
  // Raises EDatabaseError "Field '<name>' not found".
  TFieldDef* Find(const std::string& name) const;
  // Reads the definitions from the dataset (InitFieldDefs) unless they are up to date.
  void Update();
  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }

 private:
  TDataSet* dataset_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
};

// ---------------------------------------------------------------------------------------------
// Index definitions

class TIndexDef {
 public:
  TIndexDef(std::string name, std::string fields, TIndexOptions options)
      : name_(std::move(name)), fields_(std::move(fields)), options_(options) {}
  const std::string& Name() const { return name_; }
  // Field names joined by ";".
  const std::string& Fields() const { return fields_; }
  TIndexOptions Options() const { return options_; }

 private:
  std::string name_;
  std::string fields_;
  TIndexOptions options_;
};

// A dataset's indexes. Names and field lists are compared without regard to ASCII case.
class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataset) : dataset_(dataset) {}
  void Clear();
  TIndexDef* Add(const std::string& name, const std::string& fields, TIndexOptions options);
  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef* Items(int index) const;
  int IndexOf(const std::string& name) const;
  // Raises EDatabaseError "Index '<name>' not found".
  TIndexDef* Find(const std::string& name) const;
  // The first index whose fields start with the given ones (all of them; with case_insensitive
  // only among case-insensitive indexes), or nullptr.
  TIndexDef* GetIndexForFields(const std::string& fields, bool case_insensitive) const;
  // As GetIndexForFields, raising "No index for fields '<fields>'" when there is none.
  TIndexDef* FindIndexForFields(const std::string& fields) const;
  // Asks the dataset for its indexes (UpdateIndexDefs) unless they are up to date.
  void Update();
  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }

 private:
  TDataSet* dataset_;
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
};

// ---------------------------------------------------------------------------------------------
// Fields

// One column of a dataset's records. Its value lives in the dataset's record buffers in the
// dataset's own form; the field reads and writes it through the dataset (GetFieldData /
// SetFieldData) in its native buffer form, and converts that to and from UTF-8 text, numbers and
// variants. Persistent fields are made in code with a name, size and label and given a dataset;
// default fields are made by the dataset from its field definitions at open.
// Errors: EDatabaseError for a field without a dataset or a value it cannot take; EConvertError
// for text that is no value of the type.
class TField : public TComponent {
 public:
  explicit TField(TComponent* owner);
  // Also without Free: the field leaves its dataset.
  ~TField() override;

  TDataSet* DataSet() const { return dataset_; }
  // Adds the field to the dataset's fields (and takes it out of a previous one's); raises while
  // the dataset is open.
  void SetDataSet(TDataSet* dataset);

  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(const std::string& name) { field_name_ = name; }
  const std::string& FullName() const { return field_name_; }
  int FieldNo() const { return field_no_; }
  TFieldKind FieldKind() const { return kind_; }
  void SetFieldKind(TFieldKind kind) { kind_ = kind; }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  // Settable while the dataset is not browsing (a dataset adjusts string sizes before binding).
  virtual void SetSize(int size);
  // Bytes of the native buffer.
  virtual int DataSize() const = 0;
  int Offset() const { return offset_; }  // in the calculated-fields area
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  std::string DisplayLabel() const { return display_label_.empty() ? field_name_ : display_label_; }
  void SetDisplayLabel(const std::string& label) { display_label_ = label; }
  bool IsBlob() const { return IsBlobFieldType(data_type_); }

  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  virtual std::string AsString() const = 0;
  virtual void SetAsString(const std::string& value) = 0;
  // A null value reads as 0 (False, "") except through AsInteger, which refuses it.
  virtual std::int32_t AsInteger() const;
  virtual void SetAsInteger(std::int32_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double value) { SetAsFloat(value); }
  // Null for a null field.
  virtual Variant Value() const = 0;
  // Null or Empty clears the field.
  virtual void SetValue(const Variant& value) = 0;
  // The value as it was before the record's edit began, read in the old-value state: Null
  // where the dataset keeps no old record (outside an edit, or a dataset that keeps none).
  Variant OldValue() const;

  // Copies the other field's value (null included). The persistent Assign stays callable too.
  using TComponent::Assign;
  void Assign(const TField& source);
  void AssignValue(const Variant& value) { SetValue(value); }

  // Runs OnValidate on a value about to be stored (nullptr for null).
  void Validate(const void* buffer);
  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

  // The native buffer of the current record; false for null. A null buffer only tests for null.
  bool GetData(void* buffer) const;
  // Stores a native buffer (nullptr: null) through the dataset.
  void SetData(const void* buffer);

 protected:
  TField(TComponent* owner, TFieldType type, int size);
  void BeforeDestruction() override;
  [[noreturn]] void ConvertErrorFor(const char* type) const;
  // Raises unless the field can be written (a read-only field outside calculation).
  void CheckWritable() const;

 private:
  friend class TDataSet;
  TDataSet* dataset_ = nullptr;
  std::string field_name_;
  std::string display_label_;
  int field_no_ = 0;
  TFieldKind kind_ = fkData;
  TFieldType data_type_;
  int size_;
  int offset_ = 0;
  bool read_only_ = false;
  bool required_ = false;
};

// Native buffer: Size + 1 bytes of ANSI text, zero-terminated. Text in and out is UTF-8; a value
// longer than Size characters is cut to Size.
class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner, int size = 20) : TField(owner, ftString, size) {}
  int DataSize() const override { return Size() + 1; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  double AsFloat() const override;
  bool AsBoolean() const override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};

// Native buffer: int32 (int16 for TSmallintField, uint16 for TWordField).
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* owner) : TIntegerField(owner, ftInteger) {}
  int DataSize() const override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;

 protected:
  TIntegerField(TComponent* owner, TFieldType type);
  bool ReadInt(std::int32_t& value) const;

 private:
  std::int32_t min_, max_;
};
class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner) : TIntegerField(owner, ftSmallint) {}
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner) : TIntegerField(owner, ftWord) {}
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
};

// Native buffer: int16, -1 for True and 0 for False.
class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner) : TField(owner, ftBoolean, 0) {}
  int DataSize() const override { return 2; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};

// Native buffer: double.
class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner) : TField(owner, ftFloat, 0) {}
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::int32_t AsInteger() const override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  void SetAsInteger(std::int32_t value) override { SetAsFloat(value); }
  Variant Value() const override;
  void SetValue(const Variant& value) override;

 protected:
  TFloatField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) {}
};

// Dates and times. Native buffers: TDateField int32 days with 1 January of year 1 as day 1
// (TDateTime + 693594); TTimeField int32 milliseconds since midnight; TDateTimeField a double of
// milliseconds on the year-1 scale ((TDateTime + 693594) x 86 400 000). Texts use the short date
// format and "hh:nn:ss".
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner) : TField(owner, ftDateTime, 0) {}
  int DataSize() const override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;

 protected:
  TDateTimeField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};
class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}
};

// Native buffer: Size bytes. Text in and out is the bytes as they are.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner, int size = 16) : TField(owner, ftBytes, size) {}
  int DataSize() const override { return Size(); }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};

// BLOB kinds: no native buffer; the content goes through the dataset's BLOB stream. Text of a
// memo is held in the ANSI code page and given as UTF-8; other kinds give their bytes.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner) : TBlobField(owner, ftBlob) {}
  int DataSize() const override { return 0; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
  // Set when the content was written through a stream since the record was fetched.
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

 protected:
  TBlobField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}

 private:
  bool IsText() const { return DataType() == ftMemo || DataType() == ftFmtMemo; }
  bool modified_ = false;
};
class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner) : TBlobField(owner, ftMemo) {}
};
class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}
};
class TFmtMemoField : public TBlobField {
 public:
  explicit TFmtMemoField(TComponent* owner) : TBlobField(owner, ftFmtMemo) {}
};
class TParadoxOleField : public TBlobField {
 public:
  explicit TParadoxOleField(TComponent* owner) : TBlobField(owner, ftParadoxOle) {}
};
class TDBaseOleField : public TBlobField {
 public:
  explicit TDBaseOleField(TComponent* owner) : TBlobField(owner, ftDBaseOle) {}
};
class TTypedBinaryField : public TBlobField {
 public:
  explicit TTypedBinaryField(TComponent* owner) : TBlobField(owner, ftTypedBinary) {}
};

// A new field of the class for a field type (nullptr for a type without one), owned by owner.
TField* CreateFieldOfType(TFieldType type, TComponent* owner, int size);

// ---------------------------------------------------------------------------------------------
// The dataset

// A set of records seen one at a time through record buffers. Descendants serve the buffer
// protocol (GetRecord with its get modes, bookmarks and their flags, the Internal hooks); this
// class keeps the state, the buffers, the fields and the events, and runs open and close,
// moving, editing and posting in a fixed order of calls.
// Buffers: BufferCount (1) + 1, from AllocRecordBuffer: the active record and a spare one that
// fetches go into first, so a failed fetch never spoils the active record.
// Errors: EDatabaseError with the texts of the framework; whatever a hook raises passes through,
// after an open has closed its cursor again.
// Lifetime: Free() closes the dataset through the hooks; a dataset deleted otherwise must be
// closed first (its record buffers are the descendant's), and still frees its default fields and
// leaves its persistent fields and data sources.
// Thread: one thread.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // Open and close.
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  // While the owner is being read (csLoading) the value is kept and Loaded carries it out.
  virtual void SetActive(bool value);

  // Moving.
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return !Active() || !has_record_; }
  int RecordCount();
  int RecNo() { return GetRecNo(); }
  void Refresh();
  void Resync(TResyncMode mode);

  // Editing.
  virtual void Edit();
  void Insert() { BeginInsertAppend(false); }
  void Append() { BeginInsertAppend(true); }
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  void CheckActive() const;
  void CheckInactive() const;
  bool CanModify() { return GetCanModify(); }
  // Append or insert a record with the values in field order (Null or Empty leave a field as the
  // new record has it), and post it.
  void AppendRecord(const std::vector<Variant>& values) { InternalAddRecordValues(values, true); }
  void InsertRecord(const std::vector<Variant>& values) { InternalAddRecordValues(values, false); }

  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

  // Fields.
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;
  TField* FindField(const std::string& name) const;
  // Raises EDatabaseError "Field '<name>' not found".
  TField* FieldByName(const std::string& name) const;
  // The fields of "A;B;C", in that order; raises as FieldByName.
  void GetFieldList(std::vector<TField*>& list, const std::string& names) const;
  // One field's value, or an array of the values of several ("A;B").
  Variant FieldValues(const std::string& names) const;
  void SetFieldValues(const std::string& names, const Variant& value);
  TFieldDefs& FieldDefs() { return field_defs_; }
  bool DefaultFields() const { return default_fields_; }

  // Bookmarks.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // Searching; descendants search (the base finds nothing).
  virtual bool Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options);
  virtual Variant Lookup(const std::string& key_fields, const Variant& key_values,
                         const std::string& result_fields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }

  // BLOB content of a field of the current record. The caller frees the stream.
  virtual TStream* CreateBlobStream(TField* field, TBlobStreamMode mode);

  // Data-aware controls.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }

  // Filters.
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value) { filtered_ = value; }
  TFilterOptions FilterOptions() const { return filter_options_; }
  virtual void SetFilterOptions(TFilterOptions options) { filter_options_ = options; }
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  // handler_id tells handlers apart: setting one with the id in force does nothing (0: none).
  virtual void SetOnFilterRecord(TFilterRecordEvent handler, std::uintptr_t handler_id);
  std::uintptr_t OnFilterRecordId() const { return on_filter_record_id_; }
  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool v) { auto_calc_fields_ = v; }

  // Field data in native buffers, for the fields. True when the value is not null; a null
  // buffer only tests. REQUIRES: buffer holds the field's DataSize bytes.
  virtual bool GetFieldData(const TField* field, void* buffer) = 0;
  // Stores a field's native value (nullptr: null) in the active buffer. Overrides check the
  // state, call field->Validate(buffer) once, store, and signal deFieldChange.
  virtual void SetFieldData(TField* field, const void* buffer) = 0;

  virtual void DataEvent(TDataEvent event, std::intptr_t info);
  virtual TDataSource* GetDataSource() const { return nullptr; }
  bool IsLinkedTo(const TDataSource* source) const;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;

  void Loaded() override;

 protected:
  // Open and close hooks.
  virtual void OpenCursor(bool info_query);
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalHandleException() {}
  virtual void InitFieldDefs() { InternalInitFieldDefs(); }

  // Record buffers.
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) = 0;
  virtual int GetRecordSize() const = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void ClearCalcFields(TRecordBuffer buffer) {}
  virtual void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;

  // Editing hooks.
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  // The default refuses a record whose required data fields are null.
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual void DoOnNewRecord();
  virtual void CloseBlob(TField* field) {}

  // Queries.
  virtual bool GetCanModify() { return true; }
  virtual int GetRecordCount() { return -1; }
  virtual int GetRecNo() { return -1; }
  virtual bool IsSequenced() { return true; }
  virtual bool GetCurrentRecord(TRecordBuffer buffer) { return false; }
  virtual bool FindRecord(bool restart, bool go_forward) { return false; }
  virtual bool GetIsIndexField(const TField* field) { return false; }
  virtual void UpdateIndexDefs() {}

  virtual void SetFilterText(const std::string& text) { filter_text_ = text; }

  // Services for descendants.
  TRecordBuffer ActiveBuffer() const { return buffers_.empty() ? nullptr : buffers_[0]; }
  TRecordBuffer TempBuffer() const { return buffers_.size() < 2 ? nullptr : buffers_[1]; }
  TRecordBuffer CalcBuffer() const { return calc_buffer_; }
  int BufferCount() const { return 1; }
  int CalcFieldsSize() const { return calc_fields_size_; }
  int BookmarkSize() const { return bookmark_size_; }
  void SetBookmarkSize(int size) { bookmark_size_ = size; }
  // 0 frees every buffer; n makes n buffers.
  void SetBufListSize(int count);
  void ClearBuffers();
  void SetState(TDataSetState state);
  // A state for a moment, without events: RestoreState puts the old one back and Modified as it
  // was. Calls pair up, innermost first.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  void CursorPosChanged() { cursor_moved_ = true; }
  void UpdateCursorPos();
  void CreateFields();
  void DestroyFields();
  void BindFields(bool binding);
  void GetCalcFields(TRecordBuffer buffer);
  void InitRecord(TRecordBuffer buffer, bool append);
  void FreeFieldBuffers();
  void DoBeforeScroll();
  void DoAfterScroll();
  void SetDefaultFields(bool value) { default_fields_ = value; }

  void BeforeDestruction() override;

 private:
  void DetachAll();
  friend class TField;
  friend class TDataSource;
  friend class TFieldDefs;
  friend class TIndexDefs;
  void OpenDataset();
  void CloseDataset();
  void BeginInsertAppend(bool append);
  void InternalAddRecordValues(const std::vector<Variant>& values, bool append);
  void AddField(TField* field);
  void RemoveField(TField* field);
  // Fetches into the spare buffer; on OK it becomes the active one.
  TGetResult FetchIntoActive(TGetMode mode, bool do_check);
  static void Fire(const TDataSetNotifyEvent& event, TDataSet* self) {
    if (event) event(self);
  }

  TDataSetState state_ = dsInactive;
  std::vector<TRecordBuffer> buffers_;  // [0] active, [1] spare
  TRecordBuffer calc_buffer_ = nullptr;
  bool has_record_ = false;  // the active buffer holds a record
  bool bof_ = true, eof_ = true;
  bool modified_ = false;
  bool cursor_moved_ = false;
  bool default_fields_ = false;
  bool streamed_active_ = false;  // Active set while loading: opened by Loaded
  bool auto_calc_fields_ = true;
  int calc_fields_size_ = 0;
  int bookmark_size_ = 0;
  std::vector<bool> saved_modified_;  // by SetTempState, innermost last
  int disable_count_ = 0;
  bool state_change_while_disabled_ = false;
  std::vector<TField*> fields_;        // in order; default ones owned here, persistent ones by their owner
  std::vector<TDataSource*> sources_;  // not owned
  TFieldDefs field_defs_;
  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_;
  TFilterRecordEvent on_filter_record_;
  std::uintptr_t on_filter_record_id_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Data sources and links

// Connects a dataset to the links that follow it.
class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner) : TComponent(owner) {}
  // Also without Free: the source leaves its dataset and its links.
  ~TDataSource() override;
  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  TDataSetState State() const { return dataset_ != nullptr ? dataset_->State() : dsInactive; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  // True when the dataset is this source's or, through its master links, leads to it.
  bool IsLinkedTo(const TDataSet* dataset) const;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void BeforeDestruction() override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, std::intptr_t info);
  TDataSet* dataset_ = nullptr;
  bool enabled_ = true;
  std::vector<TDataLink*> links_;  // not owned
};

// Follows one data source: told when its dataset opens or closes, scrolls, changes or is about
// to post.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return source_ != nullptr ? source_->DataSet() : nullptr; }
  bool Active() const { return active_; }

 protected:
  virtual void ActiveChanged() {}
  virtual void RecordChanged(TField* field) {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void UpdateActive();
  TDataSource* source_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
};

// The link of a detail dataset to its master: the master fields named in FieldNames, resolved
// whenever the master opens; OnMasterChange when the master's record changes, OnMasterDisable
// when it closes.
class TMasterDataLink : public TDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  TDataSet* Detail() const { return detail_; }
  const std::string& FieldNames() const { return field_names_; }
  void SetFieldNames(const std::string& names);
  const std::vector<TField*>& Fields() const { return fields_; }
  TDataSetNotifyEvent OnMasterChange;
  TDataSetNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void LayoutChanged() override;

 private:
  TDataSet* detail_;
  std::string field_names_;
  std::vector<TField*> fields_;
};

// The link from a master to a detail dataset, for datasets that are details of another.
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

// ---------------------------------------------------------------------------------------------
// Parameters

// One named value of a query, with its type; its native buffer is that of a field of the type.
class TParam {
 public:
  TParam(std::string name, TFieldType type) : name_(std::move(name)), type_(type) {}
  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return type_; }
  void SetDataType(TFieldType type) { type_ = type; }
  bool Bound() const { return bound_; }
  void SetBound(bool v) { bound_ = v; }
  const Variant& Value() const { return value_; }
  // Binds the parameter.
  void SetValue(const Variant& value);
  bool IsNull() const { return VarIsClear(value_); }
  // Bytes of the native buffer (a string's text and its zero, a BLOB's bytes; 0 for a type
  // without one).
  int GetDataSize() const;
  // The value in the native buffer of its type. REQUIRES: buffer holds GetDataSize bytes.
  // Raises EVariantError for a value that has no form of the type, EConvertError for text the
  // code page lacks.
  void GetData(void* buffer) const;

 private:
  std::string name_;
  TFieldType type_;
  Variant value_;
  bool bound_ = false;
};

class TParams {
 public:
  TParam* CreateParam(TFieldType type, const std::string& name);
  int Count() const { return static_cast<int>(items_.size()); }
  TParam* Items(int index) const;
  TParam* FindParam(const std::string& name) const;
  // Raises EDatabaseError "Parameter '<name>' not found".
  TParam* ParamByName(const std::string& name) const;
  // Takes the values of the parameters of the same names in source.
  void AssignValues(const TParams& source);
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TParam>> items_;
};
