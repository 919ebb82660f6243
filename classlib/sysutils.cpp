/*
 * Supplies formatting with checked arguments, dates and times held as a double counting days,
 * conversions between text and numbers, and file name helpers. A floating-point value is first
 * turned into decimal digits, which are rounded and then laid out in fixed, scientific or general
 * notation. Date text is read and written through the same calendar arithmetic, using separators
 * held in mutable globals, so changing one of these affects both directions. Text that cannot be
 * converted raises EConvertError, except in the Try functions, which return false.
 */
#include "classlib/sysutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "classlib/system.h"
#include "platform/files.h"
#include "platform/systime.h"

std::string Exception::ClassName() const {
  return ClassNameOf(typeid(*this));
}

// An ordinary function, so the condition is tested in every build, whether or not NDEBUG is
// defined, and the message argument is evaluated even when the condition holds.
void Assert(bool condition, std::string_view message) {
  if (!condition) throw EAssertionFailed(std::string(message));
}

// ---------------------------------------------------------------------------------------------
// Format

namespace {

// Widths and precisions above this are refused: they can only be mistakes, and a '*' value must not
// be able to make us allocate without bound.
constexpr long kMaxFieldSize = 1'000'000;

// The phrases carry their own article because the messages put them straight before the word
// "argument".
const char* KindName(TVarRec::Kind kind) {
  switch (kind) {
    case TVarRec::Kind::Integer:
      return "an integer";
    case TVarRec::Kind::Int64:
      return "a 64-bit integer";
    case TVarRec::Kind::Extended:
      return "a floating-point";
    case TVarRec::Kind::String:
      return "a string";
    case TVarRec::Kind::Char:
      return "a character";
    case TVarRec::Kind::Boolean:
      return "a Boolean";
    case TVarRec::Kind::Pointer:
      return "a pointer";
  }
  return "an unknown";
}

// The digits of a finite double: value = 0.digits x 10^exponent, digits without trailing zeros
// (empty for zero).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  // 12.5 is held as digits "125" with exponent 2, and 0.05 as "5" with exponent -1.
  int exponent = 0;
};

// Takes the shortest decimal form that reads back as the same double: 2.675 stays 2.675 and rounds
// to 2.68 as a reader of the number expects, not to the 2.67 of its binary expansion.
DecimalDigits ToDecimal(double value) {
  DecimalDigits d;
  d.negative = std::signbit(value);
  // Zero leaves the digits empty, which the formatters test for; negative zero still has its sign
  // flag set.
  if (value == 0) return d;
  char buf[64];
  // Without a precision argument, to_chars writes the shortest form that reads back the same.
  // 2.675 comes out as "2.675e+00", which gives digits "2675" and exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  int exp10 = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus, but to_chars writes one.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The scientific form has one digit before the point and 0.digits has none, hence the one more.
  d.exponent = exp10 + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Keeps `count` leading digits, rounding half away from zero.
void RoundDigits(DecimalDigits& d, long count) {
  if (d.digits.empty()) return;
  // The first digit lies at least two places below the last one kept, so rounding cannot reach it.
  // 0.004 to one decimal arrives here with -2 + 1 = -1.
  if (count < 0) {
    d.digits.clear();
    return;
  }
  if (static_cast<std::size_t>(count) >= d.digits.size()) return;
  // Only the first dropped digit matters, because the digits are already decimal. A count of 0 is
  // valid: 0.06 to one decimal keeps no digit, but its 6 still rounds up to 0.1.
  bool up = d.digits[static_cast<std::size_t>(count)] >= '5';
  d.digits.resize(static_cast<std::size_t>(count));
  if (up) {
    // Carries leftwards through the nines. If i runs below 0, all kept digits were nines and the
    // number gains a place: 9.96 to two digits goes from "99" to "00", then to "10" with exponent
    // 2, which is 10.
    long i = count - 1;
    for (; i >= 0; --i) {
      char& c = d.digits[static_cast<std::size_t>(i)];
      if (c == '9') {
        c = '0';
      } else {
        ++c;
        break;
      }
    }
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.exponent;
      // Drops the last zero so that the count of digits stays as asked. With a count of 0 this
      // removes the carried 1 itself, so the next line puts it back.
      d.digits.pop_back();
      if (d.digits.empty()) d.digits = "1";
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// Positions outside the stored digits read as '0'. That supplies both the zeros between the point
// and the first digit and the trailing zeros that were stripped.
char DigitAt(const DecimalDigits& d, long position) {
  return (position >= 0 && static_cast<std::size_t>(position) < d.digits.size())
             ? d.digits[static_cast<std::size_t>(position)]
             : '0';
}

std::string NonFinite(double value) {
  // NaN is tested first, since it compares false with 0 and would otherwise be shown as INF.
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// Fixed notation with `decimals` digits after the point; thousands separated by ',' when asked.
std::string FormatFixed(double value, long decimals, bool thousands) {
  if (!std::isfinite(value)) return NonFinite(value);
  DecimalDigits d = ToDecimal(value);
  // The exponent is the number of digits before the point, so adding the decimals gives the digits
  // to keep. 2.675 with two decimals keeps 1 + 2 = 3 and becomes "268".
  RoundDigits(d, d.exponent + decimals);
  if (d.digits.empty()) d.exponent = 0;
  std::string integral;
  if (d.exponent <= 0) {
    integral = "0";
  } else {
    for (long i = 0; i < d.exponent; ++i) integral.push_back(DigitAt(d, i));
  }
  if (thousands) {
    // Works from the right, so the places still to come do not shift: 1234567 gets its commas at 4
    // and then at 1. Stopping above 0 avoids a leading comma.
    for (long pos = static_cast<long>(integral.size()) - 3; pos > 0; pos -= 3) {
      integral.insert(static_cast<std::size_t>(pos), 1, ',');
    }
  }
  std::string out;
  // A value that rounds to zero prints without a sign.
  if (d.negative && !d.digits.empty()) out.push_back('-');
  out += integral;
  if (decimals > 0) {
    out.push_back('.');
    // Starts at the exponent, which may be negative. 0.05 has exponent -1, so two decimals read
    // positions -1 and 0 and give "05".
    for (long i = 0; i < decimals; ++i) out.push_back(DigitAt(d, d.exponent + i));
  }
  return out;
}

void AppendExponent(std::string& out, int exponent, int min_digits) {
  out.push_back('E');
  out.push_back(exponent < 0 ? '-' : '+');
  std::string digits = std::to_string(exponent < 0 ? -static_cast<long>(exponent) : exponent);
  // A minimum only: with 3, an exponent of 4 is written E+004, and longer exponents are not cut.
  if (static_cast<int>(digits.size()) < min_digits) out.append(min_digits - digits.size(), '0');
  out += digits;
}

// Scientific notation with `precision` significant digits: d.dddE+ddd.
std::string FormatExponent(double value, long precision) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (precision < 1) precision = 1;
  DecimalDigits d = ToDecimal(value);
  RoundDigits(d, precision);
  std::string out;
  if (d.negative && !d.digits.empty()) out.push_back('-');
  out.push_back(DigitAt(d, 0));
  if (precision > 1) {
    out.push_back('.');
    for (long i = 1; i < precision; ++i) out.push_back(DigitAt(d, i));
  }
  // One digit stands before the point here, so the exponent is one lower than in 0.digits form.
  // 1234.5 with precision 3 gives 1.23E+003, and zero gets E+000.
  AppendExponent(out, d.digits.empty() ? 0 : d.exponent - 1, 3);
  return out;
}

// The shorter of fixed and scientific notation, without trailing zeros.
std::string FormatGeneral(double value, long precision) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (precision < 1) precision = 1;
  DecimalDigits d = ToDecimal(value);
  RoundDigits(d, precision);
  if (d.digits.empty()) return "0";
  std::string out;
  if (d.negative) out.push_back('-');
  long digit_count = static_cast<long>(d.digits.size());
  // Decided after rounding, which can raise the exponent: 999.9 with precision 3 rounds to 1000
  // and is written 1E+003. On the small side 0.00001 is still fixed, while 0.000001 becomes
  // 1E-006.
  if (d.exponent > precision || d.exponent < -4) {
    out.push_back(d.digits[0]);
    if (digit_count > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    AppendExponent(out, d.exponent - 1, 3);
    return out;
  }
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent), '0');
    out += d.digits;
    return out;
  }
  // Positions past the stored digits give zeros, so 1200, held as "12" with exponent 4, gets its
  // last two digits back.
  for (long i = 0; i < d.exponent; ++i) out.push_back(DigitAt(d, i));
  if (digit_count > d.exponent) {
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exponent), std::string::npos);
  }
  return out;
}

// Writes no leading zeros, and zero as a single "0"; callers that need a width pad the result.
// to_chars gives lower-case letters, so these are raised afterwards.
std::string HexDigits(std::uint64_t value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string out(buf, res.ptr);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Pads a run of digits (after an optional '-') with zeros up to `precision` digits.
std::string MinDigits(std::string digits, long precision) {
  // The sign is not counted as a digit, and the zeros go in after it: "-5" with precision 3
  // becomes "-005".
  bool negative = !digits.empty() && digits.front() == '-';
  std::size_t have = digits.size() - (negative ? 1 : 0);
  if (precision > 0 && static_cast<std::size_t>(precision) > have) {
    digits.insert(negative ? 1 : 0, static_cast<std::size_t>(precision) - have, '0');
  }
  return digits;
}

// Walks the format once from left to right, taking arguments as the conversions ask for them. It
// keeps a view of the format and a reference to the arguments, so both must outlive the call to
// Run.
class Formatter {
 public:
  Formatter(std::string_view format, const TVarRecs& args) : format_(format), args_(args) {}

  std::string Run() {
    std::string out;
    std::size_t i = 0;
    while (i < format_.size()) {
      char c = format_[i];
      if (c != '%') {
        out.push_back(c);
        ++i;
        continue;
      }
      start_ = i;
      ++i;
      // Handled before any parsing, so a doubled percent sign takes no argument.
      if (i < format_.size() && format_[i] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // Conversion is given the position after the '%' and returns the one after the conversion
      // letter, so i always moves forward.
      i = Conversion(i, out);
    }
    return out;
  }

 private:
  [[noreturn]] void BadFormat(const std::string& why) const {
    throw EConvertError("Format text \"" + std::string(format_) + "\" cannot be used: " + why +
                        " (conversion at character " + std::to_string(start_ + 1) + ")");
  }

  const TVarRec& TakeArgument() {
    // Checked on each use, because an index in the format can set next_arg_ to a place beyond the
    // list. Arguments left over at the end are no error.
    if (next_arg_ >= args_.size()) {
      BadFormat("it needs argument " + std::to_string(next_arg_) + " but " + std::to_string(args_.size()) +
                " argument(s) were given");
    }
    return args_[next_arg_++];
  }

  // A number written in the format, or '*' taking the next argument (an integer).
  bool ReadNumber(std::size_t& i, long& value, bool& from_star) {
    from_star = false;
    if (i < format_.size() && format_[i] == '*') {
      ++i;
      from_star = true;
      const TVarRec& arg = TakeArgument();
      if (arg.kind() != TVarRec::Kind::Integer && arg.kind() != TVarRec::Kind::Int64) {
        BadFormat("'*' takes " + std::string(KindName(arg.kind())) + " argument instead of an integer");
      }
      std::int64_t v = arg.AsInt64();
      // Tested while still 64 bits wide, before the narrowing to long, which has only 32 bits on
      // some platforms. Negative values pass, since the caller gives them a meaning.
      if (v > kMaxFieldSize || v < -kMaxFieldSize) BadFormat("a '*' value is out of range");
      value = static_cast<long>(v);
      return true;
    }
    // No number here: i stays where it is, so the caller can try the next part of the conversion.
    if (i >= format_.size() || format_[i] < '0' || format_[i] > '9') return false;
    value = 0;
    while (i < format_.size() && format_[i] >= '0' && format_[i] <= '9') {
      value = value * 10 + (format_[i] - '0');
      // Testing after each digit keeps value from overflowing, however many digits the format
      // holds.
      if (value > kMaxFieldSize) BadFormat("a width, precision or index is too large");
      ++i;
    }
    return true;
  }

  // Reads an optional index with ':', an optional '-', a width, a '.' with precision, and the
  // letter, in that order. "%0:-8.3f" shows argument 0 with three decimals, left-justified in 8
  // places.
  std::size_t Conversion(std::size_t i, std::string& out) {
    long number = 0;
    bool star = false;
    bool left = false;
    long width = 0;
    long precision = -1;

    bool have = ReadNumber(i, number, star);
    // Only the ':' tells an index from a width, so the first number is read before its role is
    // known.
    if (have && i < format_.size() && format_[i] == ':') {
      if (number < 0) BadFormat("an argument index is negative");
      // Counts from 0 and also moves the place for what follows: "%1:s %s" takes arguments 1 and
      // 2.
      next_arg_ = static_cast<std::size_t>(number);
      ++i;
      have = false;
    }
    // Skipped when a width was already read: in "%8-d" the '-' is then taken for the conversion
    // letter and refused.
    if (!have && i < format_.size() && format_[i] == '-') {
      left = true;
      ++i;
    }
    if (!have) have = ReadNumber(i, number, star);
    if (have) {
      // A negative '*' width justifies to the left, as in C.
      if (number < 0) {
        left = true;
        number = -number;
      }
      width = number;
    }
    if (i < format_.size() && format_[i] == '.') {
      ++i;
      long p = 0;
      // A point without digits means precision 0. A negative '*' precision counts as not given, so
      // the default of the conversion applies.
      if (!ReadNumber(i, p, star)) p = 0;
      precision = p < 0 ? -1 : p;
    }
    if (i >= format_.size()) BadFormat("the format ends inside a conversion");
    char type = format_[i];
    // Kept as written for the error message, while the choice below ignores case, so "%D" works as
    // "%d".
    raw_type_ = type;
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
    // The value is taken only now, after any '*' arguments. "%*d" with 6 and 42 therefore uses 6
    // as the width and writes 42 after four blanks.
    std::string text = Convert(type, precision);
    // The width is a minimum counted in bytes: longer text is not cut, and a letter that takes two
    // bytes in UTF-8 uses up two places.
    if (static_cast<long>(text.size()) < width) {
      std::size_t pad = static_cast<std::size_t>(width) - text.size();
      if (left) {
        text.append(pad, ' ');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    out += text;
    return i + 1;
  }

  std::string Convert(char type, long precision) {
    switch (type) {
      case 'd':
      case 'u':
      case 'x': {
        const TVarRec& arg = TakeArgument();
        if (arg.kind() != TVarRec::Kind::Integer && arg.kind() != TVarRec::Kind::Int64) Mismatch(type, arg);
        // The width of the argument matters only to %u and %x. An Integer of -1 gives 4294967295
        // and FFFFFFFF, while an Int64 of -1 gives sixteen F's.
        bool narrow = arg.kind() == TVarRec::Kind::Integer;
        std::int64_t v = arg.AsInt64();
        // A negative Integer shows as its 32-bit two's complement, an Int64 as its 64-bit one.
        std::uint64_t bits =
            narrow ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) : static_cast<std::uint64_t>(v);
        if (type == 'd') return MinDigits(std::to_string(v), precision);
        if (type == 'u') return MinDigits(std::to_string(bits), precision);
        return MinDigits(HexDigits(bits), precision);
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        const TVarRec& arg = TakeArgument();
        if (arg.kind() != TVarRec::Kind::Extended) Mismatch(type, arg);
        double v = arg.AsExtended();
        // A precision of -1 means none was given. For %e and %g the number counts significant
        // digits, for the other conversions digits after the point.
        if (type == 'e') return FormatExponent(v, precision < 0 ? 15 : precision);
        if (type == 'g') return FormatGeneral(v, precision < 0 ? 15 : precision);
        if (type == 'f') return FormatFixed(v, precision < 0 ? 2 : precision, false);
        // %m is money: no currency symbol is configured, so it reads as %n.
        return FormatFixed(v, precision < 0 ? 2 : precision, true);
      }
      case 'p': {
        const TVarRec& arg = TakeArgument();
        if (arg.kind() != TVarRec::Kind::Pointer) Mismatch(type, arg);
        std::string digits = HexDigits(static_cast<std::uint64_t>(arg.AsInt64()));
        // Fills up to the full pointer width, which is 16 digits where pointers have 8 bytes.
        return std::string(sizeof(void*) * 2 - digits.size(), '0') + digits;
      }
      case 's': {
        const TVarRec& arg = TakeArgument();
        if (arg.kind() != TVarRec::Kind::String && arg.kind() != TVarRec::Kind::Char) Mismatch(type, arg);
        const std::string& s = arg.AsString();
        // For strings the precision is a maximum length in bytes: "%.3s" turns "table" into "tab".
        if (precision >= 0 && static_cast<std::size_t>(precision) < s.size()) {
          return s.substr(0, static_cast<std::size_t>(precision));
        }
        return s;
      }
      default:
        BadFormat(std::string("'") + raw_type_ + "' is no conversion letter");
    }
  }

  [[noreturn]] void Mismatch(char type, const TVarRec& arg) const {
    BadFormat(std::string("%") + type + " does not take " + KindName(arg.kind()) + " argument");
  }

  std::string_view format_;
  const TVarRecs& args_;
  std::size_t next_arg_ = 0;
  std::size_t start_ = 0;  // position of the '%' being read
  char raw_type_ = 0;      // its conversion letter as written
};

}  // namespace

std::string Format(std::string_view format, const TVarRecs& args) {
  return Formatter(format, args).Run();
}

std::string Format(std::string_view format, std::initializer_list<TVarRec> args) {
  // Held in a local variable because Formatter stores only a reference to the list.
  TVarRecs list(args);
  return Formatter(format, list).Run();
}

// ---------------------------------------------------------------------------------------------
// Date and time

namespace {

constexpr double kMsPerDay = 86400000.0;
// Days from 0001-01-01 (day 1 of the proleptic Gregorian calendar) to 1899-12-30.
constexpr long kDateDelta = 693594;

// By the Gregorian rule 1900 is no leap year, but 2000 is.
bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  // The month must be 1 to 12, as it indexes the table unchecked.
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 0001-01-01 with that day as 1.
long DayOrdinal(int year, int month, int day) {
  long y = year - 1;
  // Full years before this one, plus their leap days. For 2001-01-01 y is 2000, so the sum is
  // 730000 + 500 - 20 + 5 = 730485, and adding the day gives 730486.
  long days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day;
}

[[noreturn]] void BadDate(int year, int month, int day) {
  throw EConvertError("There is no date " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                      std::to_string(day) + " (years run from 1 to 9999)");
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The month is tested before DaysInMonth is called, and the short-circuit keeps a bad month away
  // from its table. On failure result is left untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return false;
  }
  // Makes 1899-12-30 day 0, with earlier dates negative: 2001-01-01 becomes 730486 - 693594 =
  // 36892.
  result = static_cast<double>(DayOrdinal(year, month, day) - kDateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) BadDate(year, month, day);
  return result;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return false;
  }
  // At most 86399999, so the result stays below 1 and can be added to a date without changing its
  // day. 06:00 gives 21600000 / 86400000 = 0.25.
  long ms = ((hour * 60L + minute) * 60L + second) * 1000L + millisecond;
  result = static_cast<double>(ms) / kMsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime result = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, result)) {
    throw EConvertError("There is no time of day " + std::to_string(hour) + ":" + std::to_string(minute) +
                        ":" + std::to_string(second) + "." + std::to_string(millisecond));
  }
  return result;
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  // The integral part is the day, also for dates before 1899-12-30.
  double whole = std::trunc(date);
  double first = 1 - kDateDelta;             // 0001-01-01
  double last = 2958465;                     // 9999-12-31
  // Must come before the conversion to long, which is undefined for a double out of range.
  if (!(whole >= first && whole <= last)) {  // also refuses NaN
    throw EConvertError("The date-time value " + FormatGeneral(date, 15) +
                        " lies outside the years 1 to 9999");
  }
  long ordinal = static_cast<long>(whole) + kDateDelta;  // 1 = 0001-01-01
  // Counting from 0 lets the divisions below split the days into cycles of 400, 100, 4 and 1
  // years. The cycles begin in year 1, so the leap day falls in the last year of each four.
  long n = ordinal - 1;
  long y400 = n / 146097;
  n %= 146097;
  long y100 = n / 36524;
  // For 2000-12-31, n is 146096 after the 400-year step, and 146096 / 36524 gives 4, one century
  // too many. Held at 3, the rest leads to y4 = 24 and a y1 of 4, also held at 3, so the year is
  // 1600 + 300 + 96 + 3 + 1 = 2000.
  if (y100 == 4) y100 = 3;  // the last day of a 400-year cycle
  n -= y100 * 36524;
  long y4 = n / 1461;
  n %= 1461;
  long y1 = n / 365;
  if (y1 == 4) y1 = 3;  // the last day of a leap year
  n -= y1 * 365;
  year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  month = 1;
  // n is the day of the year counted from 0; taking off whole months leaves the day of the month,
  // also from 0.
  while (n >= DaysInMonth(year, month)) {
    n -= DaysInMonth(year, month);
    ++month;
  }
  day = static_cast<int>(n + 1);
}

void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& millisecond) {
  // Infinity must be refused as well, since subtracting its integral part gives NaN, which has no
  // milliseconds to round to.
  if (!std::isfinite(time)) throw EConvertError("A date-time value that is not a number has no time of day");
  // The fraction's absolute value is the time, also before 1899-12-30.
  double fraction = std::fabs(time - std::trunc(time));
  // Rounds to the nearest millisecond, because most times have no exact binary fraction and
  // cutting off could show a time one millisecond early. -1.25 means 1899-12-29 at 06:00, since
  // DecodeDate takes the integral part -1.
  long ms = std::lround(fraction * kMsPerDay);
  // A fraction a hair below 1 must not round up to 24:00, a time that belongs to the next day.
  if (ms >= 86400000L) ms = 86400000L - 1;
  hour = static_cast<int>(ms / 3600000L);
  minute = static_cast<int>(ms / 60000L % 60);
  second = static_cast<int>(ms / 1000L % 60);
  millisecond = static_cast<int>(ms % 1000);
}

TDateTime Date() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return EncodeDate(now.wYear, now.wMonth, now.wDay);
}

TDateTime Now() {
  SYSTEMTIME now{};
  // One reading of the clock serves both parts. Calling Date and then reading the time could pair
  // the old day with a time just after midnight.
  GetLocalTime(&now);
  return EncodeDate(now.wYear, now.wMonth, now.wDay) +
         EncodeTime(now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string Trim(std::string_view s) {
  // Blanks and control characters go, as the class library trims.
  std::size_t begin = 0;
  // The loops below compare bytes as unsigned; with a signed char, UTF-8 bytes would be negative
  // and be trimmed as blanks. Text of blanks alone gives an empty string.
  std::size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return std::string(s.substr(begin, end - begin));
}

// Changes ASCII letters only, whatever the C locale, and leaves the bytes of UTF-8 sequences as
// they are.
std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // Folding ASCII case keeps the length, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}

// digits is a minimum: 255 with 4 gives 00FF. A negative value is shown in its 64-bit form, so -1
// gives sixteen F's whatever digits says.
std::string IntToHex(std::int64_t value, int digits) {
  return MinDigits(HexDigits(static_cast<std::uint64_t>(value)), digits);
}

// ---------------------------------------------------------------------------------------------
// Locale settings and conversions

char DecimalSeparator = '.';
char DateSeparator = '.';
char TimeSeparator = ':';
// StrToDate takes only the order of day, month and year from this text; the character it expects
// between them is DateSeparator.
std::string ShortDateFormat = "dd.mm.yyyy";
std::string LongTimeFormat = "hh:nn:ss";

namespace {

std::string TwoDigits(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// Setting bit 0x20 folds upper-case letters to lower case, so "Dd" counts as one run of two. The
// argument must be a lower-case letter.
int CountRun(std::string_view format, std::size_t at, char lower) {
  int n = 0;
  while (at + n < format.size() && (format[at + n] | 0x20) == lower) ++n;
  return n;
}

bool SkipBlanks(std::string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == ' ') ++at;
  return at < s.size();
}

// Reads up to 4 digits; false when there is none.
bool ReadNumber(std::string_view s, std::size_t& at, int& value) {
  SkipBlanks(s, at);
  std::size_t start = at;
  value = 0;
  while (at < s.size() && at - start < 5 && s[at] >= '0' && s[at] <= '9')
    value = value * 10 + (s[at++] - '0');
  if (at == start || (at < s.size() && s[at] >= '0' && s[at] <= '9')) return false;
  // Blanks are allowed on both sides of a number, so "1 . 2 . 2020" reads like "1.2.2020".
  SkipBlanks(s, at);
  return true;
}

// Reads numbers separated by `separator`, at most `max`; false for anything else in the text.
bool ReadNumbers(std::string_view s, char separator, int max, std::vector<int>& numbers) {
  std::size_t at = 0;
  while (true) {
    int value = 0;
    // Reached again after each separator, so a trailing one is refused: "1.2." has no number after
    // it, and "1.2.2020." already holds the maximum of three.
    if (static_cast<int>(numbers.size()) == max || !ReadNumber(s, at, value)) return false;
    numbers.push_back(value);
    if (at == s.size()) return true;
    if (s[at] != separator) return false;
    ++at;
  }
}

[[noreturn]] void BadConversion(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime moment) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // Both parts are decoded whatever the format asks for, so a moment outside the years 1 to 9999
  // raises EConvertError even when only the time is wanted.
  DecodeDate(moment, year, month, day);
  DecodeTime(moment, hour, minute, second, ms);
  std::string out;
  bool after_hour = false;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    const char lower = static_cast<char>(c | 0x20);
    if (c == '\'' || c == '"') {
      // Quoted text is copied as it stands, without the quotes, so letters in it are not taken for
      // fields. If the closing quote is absent, the rest of the format is literal.
      const std::size_t end = format.find(c, i + 1);
      const std::size_t stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    if (c == '/') {
      out += DateSeparator;
      ++i;
      continue;
    }
    if (c == ':') {
      out += TimeSeparator;
      ++i;
      continue;
    }
    if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 'n' || lower == 's') {
      const int n = CountRun(format, i, lower);
      i += n;
      int value = 0;
      switch (lower) {
        case 'd':
          value = day;
          break;
        case 'm':
          // An m means minutes only when the hour was the last field written. Separators and
          // literal text leave the flag alone, so "hh:mm" shows minutes while "dd.mm" shows the
          // month.
          value = after_hour ? minute : month;
          break;
        case 'y':
          // One or two letters give the last two digits of the year, more give the whole year. The
          // year writes its own text, so it goes on to the next character without the padding
          // below.
          out += n <= 2 ? TwoDigits(year % 100) : std::to_string(year);
          after_hour = false;
          continue;
        case 'h':
          value = hour;
          break;
        case 'n':
          value = minute;
          break;
        default:
          value = second;
          break;
      }
      after_hour = lower == 'h';
      // A single letter writes the number without a leading zero. Longer runs give two digits, so
      // "ddd" and "mmmm" yield numbers too, not names.
      out += n >= 2 ? TwoDigits(value) : std::to_string(value);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

TDateTime StrToDate(std::string_view text) {
  // The order of day, month and year is the order of their letters in the short date format.
  std::string order;
  // Only the first appearance of each letter counts: "dd.mm.yyyy" yields "dmy" and "yyyy-mm-dd"
  // yields "ymd".
  for (char c : ShortDateFormat) {
    const char lower = static_cast<char>(c | 0x20);
    if ((lower == 'd' || lower == 'm' || lower == 'y') && order.find(lower) == std::string::npos)
      order += lower;
  }
  // A format lacking one of the three letters falls back to day, month, year.
  if (order.size() != 3) order = "dmy";
  std::vector<int> numbers;
  if (!ReadNumbers(text, DateSeparator, 3, numbers) || numbers.size() < 2) BadConversion(text, "date");
  SYSTEMTIME now{};
  GetLocalTime(&now);
  int day = 0, month = 0, year = now.wYear;
  std::size_t next = 0;
  for (char part : order) {
    // With two numbers the year is left out and the current one stands, so "24.12" is 24 December
    // of this year. In the order "ymd" the two numbers are month and day.
    if (part == 'y' && numbers.size() == 2) continue;
    const int value = numbers[next++];
    if (part == 'd') day = value;
    if (part == 'm') month = value;
    // Years below 100 fall in the current century: while the clock says 20xx, 85 becomes 2085.
    if (part == 'y') year = value < 100 ? now.wYear / 100 * 100 + value : value;
  }
  TDateTime result = 0;
  // The separate numbers may each look right and still name no date, such as 30 February.
  if (!TryEncodeDate(year, month, day, result)) BadConversion(text, "date");
  return result;
}

TDateTime StrToTime(std::string_view text) {
  std::vector<int> numbers;
  if (!ReadNumbers(text, TimeSeparator, 3, numbers)) BadConversion(text, "time");
  // Minutes and seconds left out count as zero, so "8" is 08:00:00. At least one number is there,
  // since ReadNumbers fails without one.
  numbers.resize(3, 0);
  TDateTime result = 0;
  if (!TryEncodeTime(numbers[0], numbers[1], numbers[2], 0, result)) BadConversion(text, "time");
  return result;
}

std::int32_t StrToInt(std::string_view text) {
  const std::string trimmed = Trim(text);
  // A view into trimmed, which must live until the parsing is done.
  std::string_view s = trimmed;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end must be reached, which refuses "12abc"; the error code covers text without digits and
  // values beyond 32 bits.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) BadConversion(text, "integer value");
  return value;
}

// Reads a '.' as the decimal point whatever DecimalSeparator holds. out may be written even when
// the result is false, as "12x" stores 12, so callers must look at the result first.
bool TryTextToDouble(const std::string& text, double& out) {
  const std::string t = Trim(text);
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // from_chars also reads "inf" and "nan"; the test for a finite value refuses them.
  return ec == std::errc() && p == e && b != e && std::isfinite(out);
}

// Writes the shortest text that reads back as the same double, with a '.' as the point, so
// TryTextToDouble recovers finite values exactly.
std::string DoubleText(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

double StrToFloat(std::string_view text) {
  std::string s = Trim(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  bool seen_separator = false;
  for (char& c : s) {
    // Only the first separator becomes the point; any other '.' or ',' is refused rather than
    // taken for a thousands mark. With ',' as the separator "1,5" is 1.5, while "1.5" raises
    // EConvertError.
    if (c == DecimalSeparator && !seen_separator) {
      c = '.';
      seen_separator = true;
    } else if (c == '.' || c == ',') {
      BadConversion(text, "floating point value");
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
    BadConversion(text, "floating point value");
  return value;
}

std::string FloatToStrFixed(double value, int precision, int digits) {
  precision = std::clamp(precision, 1, 18);
  digits = std::clamp(digits, 0, 18);
  // Through Format, so that halves round away from zero on the decimal form, as everywhere.
  // The class library's %e counts significant digits in its precision.
  const std::string spec_e = "%." + std::to_string(precision) + "e";
  std::string out;
  // A value with more digits before the point than precision allows goes to scientific notation:
  // with precision 4, 12345.6 gives 1.235E+004.
  if (std::isfinite(value) && std::fabs(value) >= std::pow(10.0, precision)) {
    out = Format(spec_e, {value});
  } else {
    // Rounds first to the significant digits and then to the decimals. 123.456 with precision 4
    // and two digits becomes 123.5 and is written 123.50.
    const double rounded =
        std::isfinite(value) ? std::strtod(Format(spec_e, {value}).c_str(), nullptr) : value;
    out = Format("%." + std::to_string(digits) + "f", {rounded});
  }
  // Format writes a '.' whatever the locale settings, and no thousands marks are asked for, so a
  // '.' found here is the decimal point.
  for (char& c : out)
    if (c == '.') c = DecimalSeparator;
  return out;
}

bool FileExists(const std::string& file_name) {
  const DWORD attributes = GetFileAttributes(file_name.c_str());
  // A directory of that name does not count as a file, and a failed query counts as no file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ExtractFilePath(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  // Keeps the slash, so the path and the result of ExtractFileName join up to the full name again:
  // "data/a.txt" splits into "data/" and "a.txt". A name without a slash has an empty path.
  return slash == std::string::npos ? std::string() : file_name.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

std::string ProgramFileName() {
  std::vector<char> buffer(1024);
  for (;;) {
    const DWORD length = GetModuleFileName(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    // A length equal to the buffer size means the name was cut, so the loop tries again with twice
    // the room. A shorter length is a complete name without its terminator.
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}
