#include "engine/jzdbcnv.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/jzclbase.h"
#include "engine/jzllbase.h"
#include "engine/jzllexcp.h"
#include "engine/jzstdate.h"
#include "platform/bytes.h"
#include "platform/codepage.h"

namespace {

constexpr int kLongStringLimit = 8192;  // longer zero-terminated strings are presented as memos

// The zero-terminated text of a client buffer, never past its size.
std::string_view ClientText(const void* client, int client_size) {
  const auto* p = static_cast<const char*>(client);
  const void* zero = std::memchr(p, 0, static_cast<std::size_t>(client_size));
  return std::string_view(p, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - p)
                                             : static_cast<std::size_t>(client_size));
}

// Copies at most max_chars of text into the client buffer, zero-filled after the text.
bool PutClientText(std::string_view text, int max_chars, void* client, int client_size) {
  if (client_size < 1) return false;
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::max(0, max_chars)));
  n = std::min(n, static_cast<std::size_t>(client_size - 1));
  auto* out = static_cast<char*>(client);
  if (n != 0) std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, static_cast<std::size_t>(client_size) - n);
  return true;
}

}  // namespace

FieldDesc MakeFieldDesc(const FieldDescriptor& field) {
  FieldDesc d;
  d.FieldNum = static_cast<std::uint16_t>(field.FieldNo + 1);
  d.Name = field.Name.Str();
  d.Type = field.FieldType;
  d.Units1 = static_cast<std::uint16_t>(field.Units);
  d.Units2 = static_cast<std::uint16_t>(field.Decimals);
  d.Offset = static_cast<std::uint16_t>(field.Offset);
  d.Length = static_cast<std::uint16_t>(field.Length);
  d.CheckKind = field.Required || field.Validity != nullptr ? 1 : 0;
  return d;
}

FieldDesc MakeClientFieldDesc(const FieldDesc& engine) {
  FieldDesc d;
  d.FieldNum = engine.FieldNum;
  d.Name = engine.Name;
  const LogicalType l = MapFieldTypeToBDE(engine.Type, engine.Length);
  d.Type = static_cast<std::uint16_t>(l.Type);
  d.SubType = static_cast<std::uint16_t>(l.SubType);
  d.Length = static_cast<std::uint16_t>(l.Size);
  if (l.Type == logical::kText || l.Type == logical::kBytes) d.Units1 = static_cast<std::uint16_t>(l.Size);
  return d;
}

LogicalType MapFieldTypeToBDE(int t, int length) {
  using namespace logical;
  switch (t) {
    case kFieldBoolean:
      return {kBoolean, 2, 0};
    case kFieldChar:
    case kFieldWideChar:
      return {kText, 1, 0};
    case kFieldUInt8:
    case kFieldUInt16:
      return {kUInt16, 2, 0};
    case kFieldUInt32:
    case kFieldInt32:
      return {kInt32, 4, 0};
    case kFieldInt8:
    case kFieldInt16:
      return {kInt16, 2, 0};
    case kFieldAutoInc:
      return {kInt32, 4, kSubAutoInc};
    case kFieldSingle:
    case kFieldDouble:
    case kFieldExtended:
    case kFieldComp:
      return {kFloat, 8, 0};
    case kFieldCurrency:
      return {kFloat, 8, kSubMoney};
    case kFieldDate:
      return {kDate, 4, 0};
    case kFieldTime:
      return {kTime, 4, 0};
    case kFieldDateTime:
      return {kDateTime, 8, 0};
    case kFieldBlob:
    case kFieldBinary:
      return {kBlob, 4, kSubBinary};
    case kFieldMemo:
      return {kBlob, 4, kSubMemo};
    case kFieldFmtMemo:
      return {kBlob, 4, kSubFmtMemo};
    case kFieldOleObject:
      return {kBlob, 4, kSubOle};
    case kFieldGraphic:
      return {kBlob, 4, kSubGraphic};
    case kFieldDBaseOle:
      return {kBlob, 4, kSubOle2};
    case kFieldTypedBinary:
      return {kBlob, 4, kSubTypedBinary};
    case kFieldBytes:
      if (length >= 1) return {kBytes, length, 0};
      break;
    case kFieldShortString:
    case kFieldShortStringLocale:
      if (length >= 2) return {kText, length - 1, 0};
      break;
    case kFieldZString:
    case kFieldZStringLocale:
      if (length >= 2)
        return length <= kLongStringLimit ? LogicalType{kText, length - 1, 0}
                                          : LogicalType{kBlob, 4, kSubMemo};
      break;
    case kFieldWideZString:
      if (length >= 4)
        return length <= kLongStringLimit ? LogicalType{kText, length / 2 - 1, 0}
                                          : LogicalType{kBlob, 4, kSubMemo};
      break;
  }
  RaiseJzException<EjzClientException>(ClientStringTable, kErrorClientParameter);
}

TFieldType FieldTypeOfLogical(const LogicalType& l) {
  using namespace logical;
  switch (l.Type) {
    case kText:
      return ftString;
    case kDate:
      return ftDate;
    case kBoolean:
      return ftBoolean;
    case kInt16:
      return ftSmallint;
    case kInt32:
      return l.SubType == kSubAutoInc ? ftAutoInc : ftInteger;
    case kFloat:
      return l.SubType == kSubMoney ? ftCurrency : ftFloat;
    case kBytes:
      return ftBytes;
    case kTime:
      return ftTime;
    case kDateTime:
      return ftDateTime;
    case kUInt16:
      return ftWord;
    case kBlob:
      switch (l.SubType) {
        case kSubMemo:
          return ftMemo;
        case kSubBinary:
          return ftBlob;
        case kSubFmtMemo:
          return ftFmtMemo;
        case kSubOle:
          return ftParadoxOle;
        case kSubGraphic:
          return ftGraphic;
        case kSubOle2:
          return ftDBaseOle;
        case kSubTypedBinary:
          return ftTypedBinary;
      }
      return ftBlob;
  }
  return ftUnknown;
}

EngineType MapClientFieldType(TFieldType type, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return {kFieldZString, size};
    case ftSmallint:
      return {kFieldInt16, 2};
    case ftInteger:
      return {kFieldInt32, 4};
    case ftWord:
      return {kFieldUInt16, 2};
    case ftBoolean:
      return {kFieldBoolean, 1};
    case ftFloat:
      return {kFieldDouble, 8};
    case ftCurrency:
    case ftBCD:
      return {kFieldCurrency, 8};
    case ftDate:
      return {kFieldDate, 4};
    case ftTime:
      return {kFieldTime, 4};
    case ftDateTime:
      return {kFieldDateTime, 8};
    case ftBytes:
      return {kFieldBytes, size};
    case ftVarBytes:
      return size <= 256 ? EngineType{kFieldShortString, size} : EngineType{kNoEngineType, 0};
    case ftAutoInc:
      return {kFieldAutoInc, 4};
    case ftBlob:
      return {kFieldBlob, 8};
    case ftMemo:
      return {kFieldMemo, 8};
    case ftGraphic:
      return {kFieldGraphic, 8};
    case ftFmtMemo:
      return {kFieldFmtMemo, 8};
    case ftParadoxOle:
      return {kFieldOleObject, 8};
    case ftDBaseOle:
      return {kFieldDBaseOle, 8};
    case ftTypedBinary:
      return {kFieldTypedBinary, 8};
    case ftWideString:
      return {kFieldWideZString, size};
    default:
      return {kNoEngineType, 0};
  }
}

int ClientBufferSize(int engine_type, int engine_length) {
  const LogicalType l = MapFieldTypeToBDE(engine_type, engine_length);
  return l.Type == logical::kText ? l.Size + 1 : l.Size;
}

bool ConvertToClientFormat(int t, int length, const void* engine, void* client, int client_size) {
  const auto* e = static_cast<const std::uint8_t*>(engine);
  auto* c = static_cast<std::uint8_t*>(client);
  const auto fits = [&](int engine_bytes, int client_bytes) {
    return length >= engine_bytes && client_size >= client_bytes;
  };
  switch (t) {
    case kFieldBoolean:
      if (!fits(1, 2)) return false;
      jzbytes::PutI16(c, e[0] != 0 ? -1 : 0);
      return true;
    case kFieldChar:
      if (!fits(1, 2)) return false;
      c[0] = e[0];
      c[1] = 0;
      return true;
    case kFieldWideChar: {
      if (!fits(2, 2)) return false;
      const char16_t unit = static_cast<char16_t>(jzbytes::GetU16(e));
      if (unit == 0) return PutClientText({}, 0, c, client_size);
      // What the server holds is shown: a character the page lacks reads as '?'.
      return PutClientText(Utf16ToCodePageOr(std::u16string_view(&unit, 1), '?', CP_ACP),
                           std::max(1, length - 1), c, client_size);
    }
    case kFieldUInt8:
      if (!fits(1, 2)) return false;
      jzbytes::PutU16(c, e[0]);
      return true;
    case kFieldInt8:
      if (!fits(1, 2)) return false;
      jzbytes::PutI16(c, static_cast<std::int8_t>(e[0]));
      return true;
    case kFieldUInt16:
    case kFieldInt16:
      if (!fits(2, 2)) return false;
      std::memcpy(c, e, 2);
      return true;
    case kFieldUInt32:  // a value above 2^31-1 reads as the 32 bits it has, as the server gives it
    case kFieldInt32:
    case kFieldAutoInc:
      if (!fits(4, 4)) return false;
      std::memcpy(c, e, 4);
      return true;
    case kFieldSingle:
    case kFieldDouble:
    case kFieldExtended:
    case kFieldComp:
    case kFieldCurrency: {
      // The client's double, through the one numeric view: an extended beyond the double range
      // does not convert.
      if (client_size < 8) return false;
      const std::optional<StoredNumber> n = ReadStoredNumber(t, length, e);
      return n && WriteStoredNumber(kFieldDouble, 8, *n, NumberFit::kRounded, c);
    }
    case kFieldDate: {
      if (!fits(4, 4)) return false;
      // A day number past what dates are written with (3999) still reads, up to the year 9999.
      const DayNumber d = jzbytes::GetI32(e);
      if (d < 0) return false;
      try {
        jzbytes::PutI32(c, static_cast<std::int32_t>(std::floor(DayNumberToDateTime(d))) + kDateDelta);
      } catch (const EConvertError&) {
        return false;
      }
      return true;
    }
    case kFieldTime: {
      if (!fits(4, 4)) return false;
      // A time the server holds past the day's end (86400 s and on) reads as its milliseconds;
      // only a negative one (kNoTime among them) or one whose milliseconds overflow fails.
      const SecondsOfDay s = jzbytes::GetI32(e);
      if (s < 0 || s > std::numeric_limits<std::int32_t>::max() / 1000) return false;
      jzbytes::PutI32(c, s * 1000);
      return true;
    }
    case kFieldDateTime: {
      if (!fits(8, 8)) return false;
      const double ms = jzbytes::GetF64(e) * kMSecsPerDay;
      if (!std::isfinite(ms)) return false;
      jzbytes::PutF64(c, ms);
      return true;
    }
    case kFieldBytes:
      if (length < 1 || client_size < length) return false;
      std::memcpy(c, e, static_cast<std::size_t>(length));
      return true;
    case kFieldShortString:
    case kFieldShortStringLocale: {
      if (length < 2) return false;
      const int n = std::min<int>(e[0], length - 1);
      return PutClientText(
          std::string_view(reinterpret_cast<const char*>(e + 1), static_cast<std::size_t>(n)), length - 1, c,
          client_size);
    }
    case kFieldZString:
    case kFieldZStringLocale: {
      if (length < 2) return false;
      return PutClientText(ClientText(e, length), length - 1, c, client_size);
    }
    case kFieldWideZString: {
      if (length < 4) return false;
      // The scan stops at the field's end even when the record holds no terminator.
      std::u16string units;
      for (int i = 0; i < length / 2; ++i) {
        const char16_t u = static_cast<char16_t>(jzbytes::GetU16(e + 2 * i));
        if (u == 0) break;
        units.push_back(u);
      }
      return PutClientText(Utf16ToCodePageOr(units, '?', CP_ACP), length / 2 - 1, c, client_size);
    }
    default:
      if (t >= kFieldBlob && t <= kFieldBinary) {
        if (!fits(8, 4)) return false;
        std::memcpy(c, e, 4);
        return true;
      }
      return false;
  }
}

bool ConvertFromClientFormat(int t, int length, const void* client, int client_size, void* engine) {
  const auto* c = static_cast<const std::uint8_t*>(client);
  auto* e = static_cast<std::uint8_t*>(engine);
  const auto fits = [&](int engine_bytes, int client_bytes) {
    return length >= engine_bytes && client_size >= client_bytes;
  };
  switch (t) {
    case kFieldBoolean:
      if (!fits(1, 2)) return false;
      e[0] = jzbytes::GetU16(c) != 0 ? 1 : 0;
      return true;
    case kFieldChar:
      if (!fits(1, 1)) return false;
      e[0] = c[0];
      return true;
    case kFieldWideChar: {
      if (!fits(2, 1)) return false;
      const std::string_view text = ClientText(c, client_size);
      const std::u16string wide = CodePageToUtf16(text, CP_ACP);
      if (wide.find(u'\uFFFD') != std::u16string::npos) return false;
      jzbytes::PutU16(e, wide.empty() ? 0 : static_cast<std::uint16_t>(wide[0]));
      return true;
    }
    case kFieldUInt8: {
      if (!fits(1, 2)) return false;
      const std::uint16_t v = jzbytes::GetU16(c);
      if (v > 0xFF) return false;
      e[0] = static_cast<std::uint8_t>(v);
      return true;
    }
    case kFieldInt8: {
      if (!fits(1, 2)) return false;
      const std::int16_t v = jzbytes::GetI16(c);
      if (v < -128 || v > 127) return false;
      e[0] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
      return true;
    }
    case kFieldUInt16:
    case kFieldInt16:
      if (!fits(2, 2)) return false;
      std::memcpy(e, c, 2);
      return true;
    case kFieldUInt32:
      if (!fits(4, 4) || jzbytes::GetI32(c) < 0) return false;
      std::memcpy(e, c, 4);
      return true;
    case kFieldInt32:
    case kFieldAutoInc:
      if (!fits(4, 4)) return false;
      std::memcpy(e, c, 4);
      return true;
    case kFieldSingle:
    case kFieldDouble:
    case kFieldExtended:
    case kFieldComp:
    case kFieldCurrency:
      // The client's double rounded once, from its exact value, to the engine type.
      if (client_size < 8) return false;
      return WriteStoredNumber(t, length, StoredNumber{StoredNumber::kReal, 0, jzbytes::GetF64(c)},
                               NumberFit::kRounded, e);
    case kFieldDate: {
      if (!fits(4, 4)) return false;
      DayNumber d = kNoDate;
      try {
        d = DateTimeToDayNumber(static_cast<TDateTime>(jzbytes::GetI32(c)) - kDateDelta);
      } catch (const EConvertError&) {
        return false;  // a day count outside the years 1 to 9999
      }
      if (d == kNoDate) return false;
      jzbytes::PutI32(e, d);
      return true;
    }
    case kFieldTime: {
      if (!fits(4, 4)) return false;
      const std::int32_t ms = jzbytes::GetI32(c);
      if (ms < 0 || ms >= 86400000) return false;
      jzbytes::PutI32(e, ms / 1000);
      return true;
    }
    case kFieldDateTime: {
      if (!fits(8, 8)) return false;
      const double ms = jzbytes::GetF64(c);
      if (!std::isfinite(ms)) return false;
      jzbytes::PutF64(e, ms / kMSecsPerDay);
      return true;
    }
    case kFieldBytes:
      if (length < 1 || client_size < length) return false;
      std::memcpy(e, c, static_cast<std::size_t>(length));
      return true;
    case kFieldShortString:
    case kFieldShortStringLocale: {
      if (length < 2) return false;
      const std::string_view text = ClientText(c, client_size);
      const std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::min(length - 1, 255)));
      std::memset(e, 0, static_cast<std::size_t>(length));
      e[0] = static_cast<std::uint8_t>(n);
      if (n != 0) std::memcpy(e + 1, text.data(), n);
      return true;
    }
    case kFieldZString:
    case kFieldZStringLocale: {
      if (length < 2) return false;
      const std::string_view text = ClientText(c, client_size);
      const std::size_t n = std::min(text.size(), static_cast<std::size_t>(length - 1));
      std::memset(e, 0, static_cast<std::size_t>(length));
      if (n != 0) std::memcpy(e, text.data(), n);
      return true;
    }
    case kFieldWideZString: {
      if (length < 4) return false;
      const std::u16string wide = CodePageToUtf16(ClientText(c, client_size), CP_ACP);
      if (wide.find(u'\uFFFD') != std::u16string::npos) return false;
      const std::size_t n = std::min(wide.size(), static_cast<std::size_t>(length / 2 - 1));
      std::memset(e, 0, static_cast<std::size_t>(length));
      for (std::size_t i = 0; i < n; ++i) jzbytes::PutU16(e + 2 * i, static_cast<std::uint16_t>(wide[i]));
      return true;
    }
    default:
      if (t >= kFieldBlob && t <= kFieldBinary) {
        if (!fits(8, 4)) return false;
        std::memcpy(e, c, 4);
        return true;
      }
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptor items

void TjzFieldDescs::Build(const TjzDataDictionary& dictionary) {
  items_.clear();
  std::vector<Item> items;
  std::uint16_t offset = 0;
  for (int i = 0; i < dictionary.FieldCount(); ++i) {
    Item item;
    item.EngineDesc = MakeFieldDesc(dictionary.GetField(i));
    item.ClientDesc = MakeClientFieldDesc(item.EngineDesc);
    item.ClientDesc.Offset = offset;
    offset = static_cast<std::uint16_t>(offset + item.ClientDesc.Length);
    item.FieldNo = i + 1;
    items.push_back(std::move(item));
  }
  items_ = std::move(items);
}

const TjzFieldDescs::Item* TjzFieldDescs::Get(int field_no) const {
  if (field_no < 1 || field_no > Count()) return nullptr;
  return &items_[static_cast<std::size_t>(field_no - 1)];
}

int TjzFieldDescs::FindFieldNo(const std::string& ansi_name) const {
  for (const Item& item : items_)
    if (ComparePCharText(item.EngineDesc.Name.c_str(), ansi_name.c_str()) == 0) return item.FieldNo;
  return 0;
}

int TjzFieldDescs::GetFieldValue(const Item& item, const TjzDataDictionary& dictionary, const void* record,
                                 bool& is_null, void* buffer, int client_size) const {
  if (record == nullptr) return kErrorInvalidParameter;
  is_null = dictionary.IsRecordFieldNull(item.FieldNo - 1, record);
  if (buffer == nullptr) return 0;
  if (is_null) {
    std::memset(buffer, 0, static_cast<std::size_t>(std::max(0, client_size)));
    return 0;
  }
  const FieldDesc& e = item.EngineDesc;
  if (!ConvertToClientFormat(e.Type, e.Length, static_cast<const std::uint8_t*>(record) + e.Offset, buffer,
                             client_size))
    return kErrorValueOutOfBounds;
  return 0;
}

int TjzFieldDescs::PutFieldValue(const Item& item, const TjzDataDictionary& dictionary, void* record,
                                 const void* buffer, int client_size) const {
  if (record == nullptr) return kErrorInvalidParameter;
  if (buffer == nullptr) {
    dictionary.SetRecordFieldNull(item.FieldNo - 1, record, true);
    return 0;
  }
  const FieldDesc& e = item.EngineDesc;
  // Converted into a zeroed copy, as the field would be after its null flag is cleared; the
  // record changes only once the conversion has succeeded.
  std::vector<std::uint8_t> value(e.Length, 0);
  if (!ConvertFromClientFormat(e.Type, e.Length, buffer, client_size, value.data()))
    return kErrorValueOutOfBounds;
  dictionary.SetRecordField(item.FieldNo - 1, record, value.data());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Index descriptors

IndexDesc MakeIndexDesc(const IndexDescriptor& index) {
  IndexDesc d;
  d.Name = index.Name.Str().substr(0, 260);
  d.IndexId = static_cast<std::uint16_t>(index.IndexNo);
  d.Unique = index.AllowDups ? 0 : -1;
  d.Descending = index.Ascending ? 0 : -1;
  d.Expression = index.FieldCount == -1 ? -1 : 0;
  d.KeyFieldCount =
      static_cast<std::uint16_t>(index.FieldCount < 0 ? 0 : std::min(index.FieldCount, kMaxKeyFields));
  d.KeyLength = static_cast<std::uint16_t>(index.KeyLength);
  for (int i = 0; i < d.KeyFieldCount; ++i)
    d.KeyFields[i] = static_cast<std::uint16_t>(index.FieldNumbers[i] + 1);
  d.CaseInsensitive = index.CaseInsensitive ? -1 : 0;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Definitions

void AddFieldDef(TFieldDefs& defs, const FieldDescriptor& field, int field_no) {
  const LogicalType l = MapFieldTypeToBDE(field.FieldType, field.Length);
  const TFieldType type = FieldTypeOfLogical(l);
  if (type == ftUnknown) return;
  const int size = type == ftString || type == ftBytes || type == ftBCD ? l.Size : 0;
  auto name = CodePageToUtf8(field.Name.View(), CP_ACP);
  defs.Add(name ? *name : field.Name.Str(), type, size, field.Required, field_no);
}

IndexDefinition IndexDescToDef(const IndexDesc& desc, const TFieldDefs& defs) {
  IndexDefinition def;
  auto name = CodePageToUtf8(desc.Name, CP_ACP);
  def.Name = name ? *name : desc.Name;
  if (desc.Primary != 0) def.Options.Include(ixPrimary);
  if (desc.Unique != 0) def.Options.Include(ixUnique);
  if (desc.Descending != 0) def.Options.Include(ixDescending);
  if (desc.CaseInsensitive != 0) def.Options.Include(ixCaseInsensitive);
  if (desc.Expression != 0 || desc.KeyFieldCount == 0) def.Options.Include(ixExpression);
  for (int i = 0; i < desc.KeyFieldCount && i < kMaxKeyFields; ++i) {
    const int position = desc.KeyFields[i] - 1;
    if (position < 0 || position >= defs.Count())
      RaiseJzException<EjzClientException>(ClientStringTable, kErrorClientParameter);
    if (!def.Fields.empty()) def.Fields += ';';
    def.Fields += defs.Items(position)->Name();
  }
  return def;
}

bool IsBlobEngineType(int t) {
  return t >= kFieldBlob && t <= kFieldBinary;
}

bool ReadInlineText(int t, int length, const void* engine, std::string& ansi) {
  if (t != kFieldZString && t != kFieldZStringLocale && t != kFieldWideZString) return false;
  std::vector<char> client(static_cast<std::size_t>(std::max(length, 1)) + 1, 0);
  if (!ConvertToClientFormat(t, length, engine, client.data(), static_cast<int>(client.size()))) return false;
  ansi.assign(client.data());
  return true;
}

bool WriteInlineText(int t, int length, std::string_view ansi, void* engine) {
  if (t != kFieldZString && t != kFieldZStringLocale && t != kFieldWideZString) return false;
  std::string client(ansi);
  client.push_back('\0');
  return ConvertFromClientFormat(t, length, client.data(), static_cast<int>(client.size()), engine);
}

// ---------------------------------------------------------------------------------------------
// Stored numbers
//
// Every conversion between numeric kinds goes through the number's exact binary value and rounds
// once, to the nearest value of the new type (halves to even), in integer arithmetic: no value
// passes through a double on its way, so an extended float converts to and from comp and the
// integers exactly and to currency from its own value. The floating formats are decoded and
// encoded here bit by bit; nothing relies on the host's long double.

namespace {

using U128 = unsigned __int128;
static_assert(sizeof(U128) == 16, "the conversions need 128-bit integer arithmetic");

constexpr std::int64_t kCurrencyScale = 10000;

int BitWidth(U128 m) {
  const auto high = static_cast<std::uint64_t>(m >> 64);
  return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(m));
}

// A number as (-1)^negative × mantissa × 2^exponent exactly, or an infinity or NaN. A quotient
// that does not come out even (a currency's integer divided by 10000) sets `sticky`: the value
// lies above mantissa × 2^exponent by less than 2^exponent. Such a mantissa has at least 113
// bits, more than any type keeps, so rounding always drops bits and sees the sticky one below.
struct Binary {
  enum Class { kFinite, kInfinite, kNaN };
  Class cls = kFinite;
  bool negative = false;
  U128 mantissa = 0;
  int exponent = 0;
  bool sticky = false;
};

Binary BinaryOfInteger(std::int64_t v) {
  Binary b;
  b.negative = v < 0;
  // Through unsigned arithmetic: -2^63 has no positive int64.
  const auto bits = static_cast<std::uint64_t>(v);
  b.mantissa = b.negative ? 0 - bits : bits;
  return b;
}

// The stored integer of a currency divided by 10000, its numerator shifted up to 127 bits so that
// the quotient keeps at least 113.
Binary BinaryOfCurrency(std::int64_t scaled) {
  Binary b = BinaryOfInteger(scaled);
  if (b.mantissa == 0) return b;
  const int shift = 127 - BitWidth(b.mantissa);
  const U128 numerator = b.mantissa << shift;
  b.mantissa = numerator / kCurrencyScale;
  b.sticky = numerator % kCurrencyScale != 0;
  b.exponent = -shift;
  return b;
}

Binary BinaryOfDouble(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  Binary b;
  b.negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    b.cls = fraction == 0 ? Binary::kInfinite : Binary::kNaN;
    return b;
  }
  b.mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  b.exponent = (biased == 0 ? 1 : biased) - 1075;
  return b;
}

// The extended float's 10 bytes: the significand (u64 LE, its integer bit explicit), then the
// sign bit above the 15-bit exponent (u16 LE, bias 16383). A significand without its integer bit
// (a denormal, or an unnormal the format allows) is read as the value its bits give.
Binary BinaryOfExtended(const std::uint8_t* v) {
  const std::uint64_t significand = jzbytes::GetU64(v);
  const std::uint16_t top = jzbytes::GetU16(v + 8);
  Binary b;
  b.negative = (top & 0x8000) != 0;
  const int biased = top & 0x7FFF;
  if (biased == 0x7FFF) {
    b.cls = (significand << 1) == 0 ? Binary::kInfinite : Binary::kNaN;
    return b;
  }
  b.mantissa = significand;
  b.exponent = (biased == 0 ? 1 : biased) - 16383 - 63;
  return b;
}

Binary BinaryOf(const StoredNumber& n) {
  switch (n.kind) {
    case StoredNumber::kInteger:
      return BinaryOfInteger(n.integer);
    case StoredNumber::kCurrency:
      return BinaryOfCurrency(n.integer);
    case StoredNumber::kExtended:
      return BinaryOfExtended(n.extended);
    case StoredNumber::kReal:
      break;
  }
  return BinaryOfDouble(n.real);
}

// m / 2^shift rounded to the nearest, halves to even (m × 2^-shift when shift is not positive;
// REQUIRES: that fits 128 bits). inexact tells whether the result differs from the value.
U128 ShiftRounded(U128 m, int shift, bool sticky, bool& inexact) {
  if (shift <= 0) {
    inexact = sticky;
    return m << -shift;
  }
  if (shift > 128) {
    inexact = m != 0 || sticky;
    return 0;
  }
  const U128 kept = shift == 128 ? 0 : m >> shift;
  const U128 rest = shift == 128 ? m : m & ((U128{1} << shift) - 1);
  const U128 half = U128{1} << (shift - 1);
  inexact = rest != 0 || sticky;
  const bool up = rest > half || (rest == half && (sticky || (kept & 1) != 0));
  return kept + (up ? 1 : 0);
}

// A binary floating format: its significand bits (the integer bit counted), the exponent of the
// smallest denormal's bit, the bound below which every finite value lies (2^limit), the exponent
// bias, and whether the integer bit is stored (the extended format) or implied.
struct FloatFormat {
  int precision;
  int lowest;
  int limit;
  int bias;
  bool explicit_integer_bit;
};
constexpr FloatFormat kSingleFormat{24, -149, 128, 127, false};
constexpr FloatFormat kDoubleFormat{53, -1074, 1024, 1023, false};
constexpr FloatFormat kExtendedFormat{64, -16445, 16384, 16383, true};

// A value in a format's fields: the sign, the biased exponent and the stored significand.
struct FloatFields {
  bool negative = false;
  int biased = 0;
  std::uint64_t significand = 0;
};

// The finite b rounded to the format; false when it rounds beyond the format's largest finite
// value. inexact tells whether the rounding changed the value.
bool RoundToFormat(const Binary& b, const FloatFormat& f, FloatFields& out, bool& inexact) {
  out = FloatFields{b.negative, 0, 0};
  inexact = b.sticky;
  if (b.mantissa == 0) return true;  // a zero of the sign given
  const int width = BitWidth(b.mantissa);
  int exponent = std::max(b.exponent + width - f.precision, f.lowest);
  U128 m = ShiftRounded(b.mantissa, exponent - b.exponent, b.sticky, inexact);
  if (BitWidth(m) > f.precision) {  // rounded up to 2^precision: one bit fewer, exactly
    m >>= 1;
    ++exponent;
  }
  if (m == 0) return true;  // below half the smallest denormal
  if (exponent + BitWidth(m) > f.limit) return false;
  const bool normal = BitWidth(m) == f.precision;
  out.biased = normal ? exponent + f.precision - 1 + f.bias : 0;
  const auto stored = static_cast<std::uint64_t>(m);
  out.significand =
      normal && !f.explicit_integer_bit ? stored & ((std::uint64_t{1} << (f.precision - 1)) - 1) : stored;
  return true;
}

// Writes the fields in a floating type's stored form (10, 11 and 17, 12).
void PutFloatFields(int t, const FloatFields& x, std::uint8_t* v) {
  const std::uint64_t sign = x.negative ? 1 : 0;
  const auto biased = static_cast<std::uint64_t>(x.biased);
  switch (t) {
    case kFieldSingle:
      jzbytes::PutU32(v, static_cast<std::uint32_t>(sign << 31 | biased << 23 | x.significand));
      break;
    case kFieldExtended:
      jzbytes::PutU64(v, x.significand);
      jzbytes::PutU16(v + 8, static_cast<std::uint16_t>(sign << 15 | biased));
      break;
    default:
      jzbytes::PutU64(v, sign << 63 | biased << 52 | x.significand);
      break;
  }
}

const FloatFormat& FormatOf(int t) {
  return t == kFieldSingle ? kSingleFormat : t == kFieldExtended ? kExtendedFormat : kDoubleFormat;
}

// Writes b in a floating type's stored form: infinities as such, NaN as the quiet NaN of its
// sign. False, with nothing written, when the value overflows the type or, with kExact, would
// change.
bool PutFloat(int t, const Binary& b, NumberFit fit, std::uint8_t* v) {
  const FloatFormat& f = FormatOf(t);
  FloatFields x{b.negative, 2 * f.bias + 1, 0};  // an infinity's or NaN's exponent: all ones
  if (b.cls == Binary::kFinite) {
    bool inexact = false;
    if (!RoundToFormat(b, f, x, inexact) || (inexact && fit == NumberFit::kExact)) return false;
  } else {
    const std::uint64_t quiet = std::uint64_t{1} << (f.precision - 2);
    const std::uint64_t integer_bit = f.explicit_integer_bit ? std::uint64_t{1} << 63 : 0;
    x.significand = integer_bit | (b.cls == Binary::kNaN ? quiet : 0);
  }
  PutFloatFields(t, x, v);
  return true;
}

// The same number, ignoring the sign of zero; both finite and without a sticky bit.
bool SameValue(const Binary& a, const Binary& b) {
  if (a.mantissa == 0 || b.mantissa == 0) return a.mantissa == b.mantissa;
  const auto normal = [](const Binary& x, U128& m, int& e) {
    m = x.mantissa;
    e = x.exponent;
    while ((m & 1) == 0) {
      m >>= 1;
      ++e;
    }
  };
  U128 ma = 0, mb = 0;
  int ea = 0, eb = 0;
  normal(a, ma, ea);
  normal(b, mb, eb);
  return a.negative == b.negative && ma == mb && ea == eb;
}

// The whole number nearest b (halves to even), or with kExact b itself when it is whole; false
// when there is none within [lo, hi] (an infinity and NaN have none).
bool WholeOfBinary(const Binary& b, NumberFit fit, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (b.cls != Binary::kFinite) return false;
  if (b.mantissa == 0) {
    if (lo > 0 || hi < 0) return false;
    out = 0;
    return true;
  }
  if (b.exponent + BitWidth(b.mantissa) > 64) return false;  // 2^64 or more
  bool inexact = false;
  const U128 magnitude = ShiftRounded(b.mantissa, -b.exponent, b.sticky, inexact);
  if (inexact && fit == NumberFit::kExact) return false;
  if (magnitude > (b.negative ? U128{1} << 63 : (U128{1} << 63) - 1)) return false;
  const auto bits = static_cast<std::uint64_t>(magnitude);
  const auto value = static_cast<std::int64_t>(b.negative ? 0 - bits : bits);
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

// The whole number nearest a number (halves to even), or with kExact the number itself when it
// is whole; false when there is none in [lo, hi].
bool WholeOf(const StoredNumber& n, NumberFit fit, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  std::int64_t whole = 0;
  switch (n.kind) {
    case StoredNumber::kInteger:
      whole = n.integer;
      break;
    case StoredNumber::kCurrency: {
      std::int64_t q = n.integer / kCurrencyScale;
      const std::int64_t rest = n.integer % kCurrencyScale;  // the sign of the value, or 0
      if (rest != 0 && fit == NumberFit::kExact) return false;
      const std::int64_t twice = 2 * (rest < 0 ? -rest : rest);
      if (twice > kCurrencyScale || (twice == kCurrencyScale && q % 2 != 0)) q += rest < 0 ? -1 : 1;
      whole = q;
      break;
    }
    default:
      return WholeOfBinary(BinaryOf(n), fit, lo, hi, out);
  }
  if (whole < lo || whole > hi) return false;
  out = whole;
  return true;
}

// The number as a stored currency integer (the value times 10000, rounded from the exact value);
// with kExact one that reads back as the same value of the number's own type.
bool CurrencyOf(const StoredNumber& n, NumberFit fit, std::int64_t& out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  switch (n.kind) {
    case StoredNumber::kCurrency:
      out = n.integer;
      return true;
    case StoredNumber::kInteger:
      if (n.integer > kMax / kCurrencyScale ||
          n.integer < std::numeric_limits<std::int64_t>::min() / kCurrencyScale)
        return false;
      out = n.integer * kCurrencyScale;
      return true;
    default:
      break;
  }
  const Binary b = BinaryOf(n);
  Binary scaled = b;
  // A double's or extended's significand has at most 64 bits: times 10000 it keeps below 2^78.
  scaled.mantissa *= kCurrencyScale;
  std::int64_t c = 0;
  if (!WholeOfBinary(scaled, NumberFit::kRounded, std::numeric_limits<std::int64_t>::min(), kMax, c))
    return false;
  if (fit == NumberFit::kExact) {
    const int own = n.kind == StoredNumber::kExtended ? kFieldExtended : kFieldDouble;
    std::uint8_t back[10] = {};
    PutFloat(own, BinaryOfCurrency(c), NumberFit::kRounded, back);
    const Binary again =
        own == kFieldExtended ? BinaryOfExtended(back) : BinaryOfDouble(jzbytes::GetF64(back));
    if (!SameValue(again, b)) return false;
  }
  out = c;
  return true;
}

}  // namespace

double StoredNumber::AsDouble() const {
  switch (kind) {
    case kInteger:
      return static_cast<double>(integer);
    case kReal:
      return real;
    case kCurrency:
      // Within 2^53 the integer is a double of its own and the division rounds once.
      if (integer >= -(std::int64_t{1} << 53) && integer <= (std::int64_t{1} << 53))
        return static_cast<double>(integer) / static_cast<double>(kCurrencyScale);
      break;
    case kExtended:
      break;
  }
  const Binary b = BinaryOf(*this);
  std::uint8_t v[8] = {};
  if (!PutFloat(kFieldDouble, b, NumberFit::kRounded, v))
    return b.negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return jzbytes::GetF64(v);
}

std::optional<StoredNumber> ReadStoredNumber(int t, int length, const void* value) {
  const auto* v = static_cast<const std::uint8_t*>(value);
  const auto need = [&](int n) { return length >= n; };
  const auto integer = [](std::int64_t x) { return StoredNumber{StoredNumber::kInteger, x, 0}; };
  const auto real = [](double x) { return StoredNumber{StoredNumber::kReal, 0, x}; };
  switch (t) {
    case kFieldBoolean:
      if (need(1)) return integer(v[0] != 0 ? 1 : 0);
      break;
    case kFieldUInt8:
      if (need(1)) return integer(v[0]);
      break;
    case kFieldUInt16:
      if (need(2)) return integer(jzbytes::GetU16(v));
      break;
    case kFieldUInt32:
    case kFieldAutoInc:
      if (need(4)) return integer(jzbytes::GetU32(v));
      break;
    case kFieldInt8:
      if (need(1)) return integer(static_cast<std::int8_t>(v[0]));
      break;
    case kFieldInt16:
      if (need(2)) return integer(jzbytes::GetI16(v));
      break;
    case kFieldInt32:
    case kFieldDate:
    case kFieldTime:
      if (need(4)) return integer(jzbytes::GetI32(v));
      break;
    case kFieldComp:
      if (need(8)) return integer(jzbytes::GetI64(v));
      break;
    case kFieldCurrency:
      if (need(8)) return StoredNumber{StoredNumber::kCurrency, jzbytes::GetI64(v), 0};
      break;
    case kFieldSingle:
      if (need(4)) return real(static_cast<double>(jzbytes::GetF32(v)));
      break;
    case kFieldDouble:
    case kFieldDateTime:
      if (need(8)) return real(jzbytes::GetF64(v));
      break;
    case kFieldExtended:
      if (need(10)) {
        StoredNumber n{StoredNumber::kExtended, 0, 0};
        std::memcpy(n.extended, v, sizeof n.extended);
        return n;
      }
      break;
  }
  return std::nullopt;
}

bool WriteStoredNumber(int t, int length, const StoredNumber& n, NumberFit fit, void* value) {
  auto* v = static_cast<std::uint8_t*>(value);
  std::int64_t whole = 0;
  // An integer type: the whole number, within [lo, hi], in `width` bytes.
  const auto put_whole = [&](std::int64_t lo, std::int64_t hi, int width) {
    if (length < width || !WholeOf(n, fit, lo, hi, whole)) return false;
    switch (width) {
      case 1:
        v[0] = static_cast<std::uint8_t>(whole);
        break;
      case 2:
        jzbytes::PutU16(v, static_cast<std::uint16_t>(whole));
        break;
      case 4:
        jzbytes::PutU32(v, static_cast<std::uint32_t>(whole));
        break;
      default:
        jzbytes::PutI64(v, whole);
        break;
    }
    return true;
  };
  switch (t) {
    case kFieldBoolean: {
      if (length < 1) return false;
      const Binary b = BinaryOf(n);
      if (b.cls == Binary::kNaN) return false;
      // Any value but zero is true, however small: an extended 1e-4000 as much as 1.
      const bool zero = b.cls == Binary::kFinite && b.mantissa == 0;
      std::int64_t one = 0;
      if (fit == NumberFit::kExact && !zero && !WholeOfBinary(b, NumberFit::kExact, 1, 1, one)) return false;
      v[0] = zero ? 0 : 1;
      return true;
    }
    case kFieldUInt8:
      return put_whole(0, 0xFF, 1);
    case kFieldUInt16:
      return put_whole(0, 0xFFFF, 2);
    case kFieldUInt32:
    case kFieldAutoInc:
      return put_whole(0, 0xFFFFFFFFll, 4);
    case kFieldInt8:
      return put_whole(-128, 127, 1);
    case kFieldInt16:
      return put_whole(-32768, 32767, 2);
    case kFieldInt32:
    case kFieldDate:
    case kFieldTime:
      return put_whole(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 4);
    case kFieldComp:
      return put_whole(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 8);
    case kFieldCurrency: {
      std::int64_t scaled = 0;
      if (length < 8 || !CurrencyOf(n, fit, scaled)) return false;
      jzbytes::PutI64(v, scaled);
      return true;
    }
    case kFieldSingle:
      if (length < 4) return false;
      // A double's NaN keeps what its bits carry, as the processor narrows it.
      if (n.kind == StoredNumber::kReal && std::isnan(n.real)) {
        jzbytes::PutF32(v, static_cast<float>(n.real));
        return true;
      }
      return PutFloat(t, BinaryOf(n), fit, v);
    case kFieldDouble:
    case kFieldDateTime:
      if (length < 8) return false;
      if (n.kind == StoredNumber::kReal) {  // its own form, bit for bit
        jzbytes::PutF64(v, n.real);
        return true;
      }
      return PutFloat(kFieldDouble, BinaryOf(n), fit, v);
    case kFieldExtended:
      if (length < 10) return false;
      return PutFloat(t, BinaryOf(n), fit, v);
  }
  return false;
}
