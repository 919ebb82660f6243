#pragma once
// The class library's exception root and kinds, its typed Format, and its date-time routines.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// One argument of Format, typed as the class library's open argument lists are.
class TVarRec {
 public:
  enum class Kind { Integer, Int64, Extended, String, Char, Boolean, Pointer };

  TVarRec(std::int32_t v) : kind_(Kind::Integer), int_(v) {}
  TVarRec(std::uint32_t v) : kind_(Kind::Int64), int_(v) {}
  TVarRec(std::int64_t v) : kind_(Kind::Int64), int_(v) {}
  TVarRec(std::uint64_t v) : kind_(Kind::Int64), int_(static_cast<std::int64_t>(v)) {}
  TVarRec(double v) : kind_(Kind::Extended), float_(v) {}
  TVarRec(const char* v) : kind_(Kind::String), string_(v != nullptr ? v : "") {}
  TVarRec(std::string v) : kind_(Kind::String), string_(std::move(v)) {}
  TVarRec(std::string_view v) : kind_(Kind::String), string_(v) {}
  TVarRec(char v) : kind_(Kind::Char), string_(1, v) {}
  TVarRec(bool v) : kind_(Kind::Boolean), int_(v ? 1 : 0) {}
  TVarRec(const void* v)
      : kind_(Kind::Pointer), int_(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(v))) {}

  Kind kind() const { return kind_; }
  std::int64_t AsInt64() const { return int_; }
  double AsExtended() const { return float_; }
  const std::string& AsString() const { return string_; }

 private:
  Kind kind_;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
};

using TVarRecs = std::vector<TVarRec>;

// Formats as the class library does: %s %d %u %x %e %f %g %n %m %p with index ("%1:s"), '-' and
// width and precision (also '*'); %x gives upper-case digits without leading zeros and a negative
// Integer as its 32-bit two's complement; '.' is the decimal separator whatever the locale;
// surplus arguments are ignored. A missing argument, a mismatched one or a bad format raises
// EConvertError; it is never undefined behaviour.
// Text that has already been built never becomes a format string: pass it as a %s argument.
std::string Format(std::string_view format, const TVarRecs& args);
std::string Format(std::string_view format, std::initializer_list<TVarRec> args);

// Root of the class library's exceptions.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }
  std::string ClassName() const;

 private:
  std::string message_;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
  using Exception::Exception;
};
class EDivByZero : public Exception {
 public:
  EDivByZero() : Exception("Division by zero") {}
  using Exception::Exception;
};
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};
// A checked downcast of an object that is not of the class asked for.
class EInvalidCast : public Exception {
 public:
  EInvalidCast() : Exception("Invalid class typecast") {}
  using Exception::Exception;
};
// A call of an operation that its class leaves to descendants (an abstract method). Raised, not
// left undefined, so that callers and tests can observe it.
class EAbstractError : public Exception {
 public:
  EAbstractError() : Exception("Abstract operation called") {}
  using Exception::Exception;
};

// Raises EAssertionFailed with the message when the condition is false. For our own invariants
// only; bytes from outside are never asserted on.
void Assert(bool condition, std::string_view message);

// Date and time: a TDateTime counts days (and fractions) from 1899-12-30.
using TDateTime = double;

// Raise EConvertError on an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// Return false and leave result unchanged on an invalid date or time.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
// The integral part is the day and the fraction's absolute value the time, also before
// 1899-12-30 (-1.25 is 1899-12-29 06:00). DecodeDate raises EConvertError outside the years 1 to
// 9999 and for NaN; DecodeTime for NaN and infinities. The time is rounded to the millisecond and
// never reaches 24:00.
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& millisecond);
// Today at 00:00 and the current date and time, local.
TDateTime Date();
TDateTime Now();

// Text helpers the layers above share (UTF-8 unless said otherwise).
std::string Trim(std::string_view s);
std::string UpperCase(std::string_view s);  // ASCII letters only
// Whether two texts are equal with ASCII letters compared regardless of their case.
bool SameText(std::string_view a, std::string_view b);
std::string IntToStr(std::int64_t value);
// Upper-case hex of at least `digits` digits; a negative value shows as its 64-bit two's complement.
std::string IntToHex(std::int64_t value, int digits);

// File names. The separator is '/'.
// Whether a file (not a directory) is at the path, links followed. Never raises.
bool FileExists(const std::string& file_name);
// The directory part of a path, with its trailing separator; empty when there is none.
std::string ExtractFilePath(const std::string& file_name);
// The part after the last separator.
std::string ExtractFileName(const std::string& file_name);
// The full path of the program's own file; empty when the platform cannot tell it.
std::string ProgramFileName();

// ---------------------------------------------------------------------------------------------
// Locale settings and the conversions that follow them.

// The class library's locale globals. Thread: the UI thread sets them at start-up; the
// conversions below read them. Defaults: '.' for decimals and dates, ':' for times,
// "dd.mm.yyyy" and "hh:nn:ss".
extern char DecimalSeparator;
extern char DateSeparator;
extern char TimeSeparator;
extern std::string ShortDateFormat;
extern std::string LongTimeFormat;

// Formats a moment. Specifiers: d dd m mm yy yyyy (m or mm right after an hour means minutes),
// h hh n nn s ss, '/' the date separator, ':' the time separator, text in single or double
// quotes as it stands; any other character is copied.
std::string FormatDateTime(std::string_view format, TDateTime moment);
// A date in the order of ShortDateFormat's day, month and year, separated by DateSeparator;
// blanks around the numbers are allowed; a missing year is this year's; a year below 100 is in
// this century. Raises EConvertError "'<text>' is not a valid date".
TDateTime StrToDate(std::string_view text);
// Hours, then optional minutes and seconds, separated by TimeSeparator. Raises EConvertError
// "'<text>' is not a valid time".
TDateTime StrToTime(std::string_view text);
// A decimal 32-bit integer with an optional sign, blanks allowed around it. Raises EConvertError
// "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);
// A number with DecimalSeparator and an optional exponent, blanks allowed around it. Raises
// EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text);
// A number as stored values and variants write it, whatever DecimalSeparator is: '.' as the
// separator, an optional sign and exponent, blanks allowed around it. False for any other text
// and for a value that is not finite; out is then unspecified.
bool TryTextToDouble(const std::string& text, double& out);
// The shortest text that reads back as the same double, '.' as the separator.
std::string DoubleText(double v);
// Fixed notation: the value rounded to `precision` significant digits (at most 18), shown with
// `digits` decimals (at most 18) and DecimalSeparator; a value of `precision` or more integral
// digits is shown in scientific notation instead.
std::string FloatToStrFixed(double value, int precision, int digits);
