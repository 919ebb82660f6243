#include "engine/jzdbcnv.h"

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

// A double rounded to the nearest int64 (ties as the processor rounds them: to even), or false
// when it is not finite or outside the range.
bool RoundToInt64(double v, std::int64_t& out) {
  if (!std::isfinite(v)) return false;
  const double r = std::nearbyint(v);
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(r);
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
      if (!fits(4, 8)) return false;
      jzbytes::PutF64(c, static_cast<double>(jzbytes::GetF32(e)));
      return true;
    case kFieldDouble:
      if (!fits(8, 8)) return false;
      std::memcpy(c, e, 8);
      return true;
    case kFieldExtended:
      if (!fits(10, 8)) return false;
      jzbytes::PutF64(c, jzbytes::GetF80(e));
      return true;
    case kFieldComp:
      if (!fits(8, 8)) return false;
      jzbytes::PutF64(c, static_cast<double>(jzbytes::GetI64(e)));
      return true;
    case kFieldCurrency:
      if (!fits(8, 8)) return false;
      jzbytes::PutF64(c, static_cast<double>(jzbytes::GetI64(e)) / 10000.0);
      return true;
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
    case kFieldSingle: {
      if (!fits(4, 8)) return false;
      const double v = jzbytes::GetF64(c);
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
      jzbytes::PutF32(e, static_cast<float>(v));
      return true;
    }
    case kFieldDouble:
      if (!fits(8, 8)) return false;
      std::memcpy(e, c, 8);
      return true;
    case kFieldExtended:
      if (!fits(10, 8)) return false;
      jzbytes::PutF80(e, jzbytes::GetF64(c));
      return true;
    case kFieldComp: {
      std::int64_t v = 0;
      if (!fits(8, 8) || !RoundToInt64(jzbytes::GetF64(c), v)) return false;
      jzbytes::PutI64(e, v);
      return true;
    }
    case kFieldCurrency: {
      std::int64_t v = 0;
      if (!fits(8, 8) || !RoundToInt64(jzbytes::GetF64(c) * 10000.0, v)) return false;
      jzbytes::PutI64(e, v);
      return true;
    }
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

double StoredNumber::AsDouble() const {
  switch (kind) {
    case kInteger:
      return static_cast<double>(integer);
    case kCurrency:
      return static_cast<double>(integer) / 10000.0;
    case kReal:
      break;
  }
  return real;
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
      if (need(10)) return real(jzbytes::GetF80(v));
      break;
  }
  return std::nullopt;
}

namespace {

constexpr std::int64_t kCurrencyScale = 10000;

// The whole number nearest to a number (halves to even), or with kExact the number itself when it
// is whole; false when there is none in the 64-bit range.
bool WholeOf(const StoredNumber& n, NumberFit fit, std::int64_t& out) {
  switch (n.kind) {
    case StoredNumber::kInteger:
      out = n.integer;
      return true;
    case StoredNumber::kCurrency: {
      std::int64_t q = n.integer / kCurrencyScale;
      const std::int64_t rest = n.integer % kCurrencyScale;  // the sign of the value, or 0
      if (rest != 0 && fit == NumberFit::kExact) return false;
      const std::int64_t twice = 2 * (rest < 0 ? -rest : rest);
      if (twice > kCurrencyScale || (twice == kCurrencyScale && q % 2 != 0)) q += rest < 0 ? -1 : 1;
      out = q;
      return true;
    }
    case StoredNumber::kReal:
      break;
  }
  if (fit == NumberFit::kExact && std::nearbyint(n.real) != n.real) return false;
  return RoundToInt64(n.real, out);
}

// The number as a stored currency integer (the value times 10000).
bool CurrencyOf(const StoredNumber& n, NumberFit fit, std::int64_t& out) {
  switch (n.kind) {
    case StoredNumber::kCurrency:
      out = n.integer;
      return true;
    case StoredNumber::kInteger:
      if (n.integer > std::numeric_limits<std::int64_t>::max() / kCurrencyScale ||
          n.integer < std::numeric_limits<std::int64_t>::min() / kCurrencyScale)
        return false;
      out = n.integer * kCurrencyScale;
      return true;
    case StoredNumber::kReal:
      break;
  }
  if (!RoundToInt64(n.real * static_cast<double>(kCurrencyScale), out)) return false;
  // Exact: the stored currency reads back as the same double.
  return fit == NumberFit::kRounded ||
         static_cast<double>(out) / static_cast<double>(kCurrencyScale) == n.real;
}

}  // namespace

bool WriteStoredNumber(int t, int length, const StoredNumber& n, NumberFit fit, void* value) {
  auto* v = static_cast<std::uint8_t*>(value);
  std::int64_t whole = 0;
  // An integer type: the whole number, within [lo, hi], in `width` bytes.
  const auto put_whole = [&](std::int64_t lo, std::int64_t hi, int width) {
    if (length < width || !WholeOf(n, fit, whole) || whole < lo || whole > hi) return false;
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
  const double d = n.AsDouble();
  switch (t) {
    case kFieldBoolean:
      if (length < 1 || (n.kind == StoredNumber::kReal && std::isnan(n.real))) return false;
      if (fit == NumberFit::kExact && d != 0 && d != 1) return false;
      v[0] = d != 0 ? 1 : 0;
      return true;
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
    case kFieldSingle: {
      if (length < 4) return false;
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
      const float f = static_cast<float>(d);
      if (fit == NumberFit::kExact && !std::isnan(d) && static_cast<double>(f) != d) return false;
      jzbytes::PutF32(v, f);
      return true;
    }
    case kFieldDouble:
    case kFieldDateTime:
    case kFieldExtended:
      if (length < (t == kFieldExtended ? 10 : 8)) return false;
      // A 64-bit integer beyond 2^53 may have no double of its own.
      if (fit == NumberFit::kExact && n.kind == StoredNumber::kInteger &&
          (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != n.integer))
        return false;
      if (t == kFieldExtended)
        jzbytes::PutF80(v, d);
      else
        jzbytes::PutF64(v, d);
      return true;
  }
  return false;
}
