#pragma once
// The request and reply records of every engine message, as data: one description per message id
// (field, offset, kind, width), and the one codec that writes and reads them. The client's remote
// engine encodes requests and decodes replies with it; the server decodes requests and encodes
// replies with the same descriptions, so the two ends cannot drift apart.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzlleng.h"

// How a field is laid out. Integers are little-endian (platform/bytes.h); records are packed.
enum class TjzFieldKind : std::uint8_t {
  I32,    // 32-bit signed ("I")
  U16,    // 16-bit unsigned ("W")
  U8,     // one byte ("B"), passed through
  Bool,   // one byte: 0 False, 1 True; any other byte reads as True
  U64,    // 8 bytes (BLOB numbers)
  F64,    // an 8-byte double (date-time values)
  Str,    // "S-N": a length byte and at most width - 1 characters in width bytes, zero-filled
  Fixed,  // width raw bytes
  // Raw bytes whose length is the value of the field numbered ref, times the value of the field
  // numbered ref2 (when ref2 >= 0) or times width.
  Sized,
  Rest,     // raw bytes up to the record's end, in whole elements of width bytes
  Ints,     // 32-bit signed integers up to the record's end
  ZText,    // characters and one 0 byte, no length field; ends the record
  PStr,     // a short string of its own length: a length byte and that many characters
  Dict,     // a data dictionary in its stream form (TjzDataDictionary::WriteToStream)
  Lines,    // short strings of 1 to 255 characters, ended by one 0 byte
  VInt,     // the class library's value encoding: a tagged integer (the shortest form)
  VBool,    // the class library's value encoding: a Boolean
  VIntList  // the class library's value encoding: a tagged count, then that many tagged integers
};

// One field of a record. offset is the field's place in bytes, or -1 where it follows a field of
// varying length; the codec lays fields out one after the other, and the offsets given are
// checked against that (CheckMessageLayouts).
struct TjzFieldDesc {
  const char* name;
  std::int32_t offset;
  TjzFieldKind kind;
  std::int32_t width;  // bytes (Str, Fixed, fixed kinds), element size (Rest), multiplier (Sized)
  std::int8_t ref = -1;
  std::int8_t ref2 = -1;
};
using TjzFieldList = std::span<const TjzFieldDesc>;

// The two records of one message. A message without reply data has an empty reply list.
struct TjzMessageLayout {
  std::int32_t msg_id;
  const char* operation;
  TjzFieldList request;
  TjzFieldList reply;
  // Request kind 1: the request is built in a stream (1026, 1300, 2309); 0 otherwise. It is
  // handed to the transport with the request and never travels.
  std::uint8_t request_kind;
  // The reply goes into a caller's stream (reply kind 1).
  bool reply_to_stream;
};

// Every message's layout, ascending by message id.
std::span<const TjzMessageLayout> MessageLayouts();
// nullptr for an id without a layout.
const TjzMessageLayout* FindMessageLayout(std::int32_t msg_id);
// "" when the layouts are sound, else what is wrong: an offset that differs from where the
// field falls, a reference to a field that is not an earlier integer, a field of varying length
// that is not last where the kind requires it.
std::string CheckMessageLayouts();

// The value of one field. Integers (I32, U16, U8, Bool, U64, VInt, VBool) are in num, F64 in
// real, text (Str, PStr, ZText) in text, raw bytes (Fixed, Sized, Rest, Dict) in bytes, Ints and
// VIntList in ints, Lines in lines.
struct TjzFieldValue {
  std::int64_t num = 0;
  double real = 0;
  std::string text;
  TjzRecord bytes;
  std::vector<std::int32_t> ints;
  std::vector<std::string> lines;

  std::int32_t I() const { return static_cast<std::int32_t>(num); }
  bool B() const { return num != 0; }
};

// The values of one record's fields, found by the field's name.
// REQUIRES: names given exist in the record's description (an unknown name raises
// EAssertionFailed: it is a fault of the caller's code, not of the peer's bytes).
class TjzRecordValues {
 public:
  explicit TjzRecordValues(TjzFieldList fields) : fields_(fields), values_(fields.size()) {}

  TjzFieldList Fields() const { return fields_; }
  int Count() const { return static_cast<int>(values_.size()); }
  TjzFieldValue& At(int index) { return values_[static_cast<std::size_t>(index)]; }
  const TjzFieldValue& At(int index) const { return values_[static_cast<std::size_t>(index)]; }
  TjzFieldValue& operator[](std::string_view name) { return values_[IndexOf(name)]; }
  const TjzFieldValue& operator[](std::string_view name) const { return values_[IndexOf(name)]; }

  // Shorthands for building a record.
  TjzRecordValues& Set(std::string_view name, std::int64_t value);
  TjzRecordValues& SetText(std::string_view name, std::string_view text);
  TjzRecordValues& SetBytes(std::string_view name, const void* data, std::size_t size);

 private:
  std::size_t IndexOf(std::string_view name) const;

  TjzFieldList fields_;
  std::vector<TjzFieldValue> values_;
};

// Writes the record. Text is cut to its field (Str: width - 1 characters; PStr and Lines lines:
// 255; ZText: up to its first 0 byte). Returns 0, or kErrorInvalidParameter when a value does
// not fit its description: bytes of another length than a Fixed or Sized field needs, a negative
// length or count, a Rest value that is not whole elements, an empty line or one over 255
// characters.
std::int32_t EncodeRecord(TjzFieldList fields, const TjzRecordValues& values, TjzRecord& out);

// Reads a record from a peer's bytes; nothing is read past len bytes, and no length or count in
// the bytes is used before it is checked against what is left. Returns 0, kErrorNotApplicable
// when the bytes end before the fields do (or a length or count is negative or runs past them),
// or a dictionary's own error code for a Dict field it refuses. Bytes after the last field are
// ignored, or refused (kErrorNotApplicable) with exact.
// REQUIRES: data holds len bytes (data may be nullptr when len <= 0).
std::int32_t DecodeRecord(TjzFieldList fields, const void* data, std::int32_t len, TjzRecordValues& out,
                          bool exact = false);
