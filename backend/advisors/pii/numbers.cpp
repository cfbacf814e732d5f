/*
 * Adds, converts and prints loosely typed JSON numbers by Python's rules, down to the wording of
 * its errors. A Number is a running sum that stays an exact 64-bit integer until a fraction or an
 * overflow turns it into a double, and it does not turn back. The conversions take one value each
 * and raise NumberError for what they cannot convert. Rounding and printing go through decimal
 * text, so that figures come out the way Python shows them.
 */
#include "backend/advisors/pii/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "backend/advisors/pii/text.h"

namespace verquill::advisors::pii {
namespace {

// A plain range test accepts ASCII digits only, whatever the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Python-style quoting of a text inside an error message: 'abc'.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Whether `s` is a decimal number: sign, digits with an optional point (digits on at least one
// side), optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as the "x" in "12x", makes the text invalid.
  return i == s.size();
}

}  // namespace

Number Number::integer(std::int64_t value) {
  Number n;
  n.i_ = value;
  return n;
}

Number Number::fraction(double value) {
  Number n;
  n.fraction_ = true;
  n.d_ = value;
  return n;
}

Number Number::plus(const Json& value) const {
  // A boolean is added as 1 or 0, as in Python.
  if (value.is_boolean()) return plus(Json(value.get<bool>() ? 1 : 0));
  if (value.is_number_float()) return fraction(as_double() + value.get<double>());
  // Must come before the integer test, which is also true for unsigned values: one above the int64
  // maximum would not survive the conversion there.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fraction(as_double() + static_cast<double>(value.get<std::uint64_t>()));
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (fraction_) return fraction(d_ + static_cast<double>(v));
    std::int64_t sum = 0;
    // When the exact sum does not fit 64 bits, the addition is repeated in double, trading the
    // last digits for range.
    if (__builtin_add_overflow(i_, v, &sum)) {
      return fraction(static_cast<double>(i_) + static_cast<double>(v));
    }
    return integer(sum);
  }
  // Adding the string "3" to an integer sum names the types 'int' and 'str'.
  throw NumberError("unsupported operand type(s) for +: '" +
                    std::string(fraction_ ? "float" : "int") + "' and '" + type_name(value) + "'");
}

Json Number::to_json() const {
  return fraction_ ? Json(d_) : Json(i_);
}

// A whole fraction keeps its point, so a sum of 5 reads "5" as an integer and "5.0" as a double.
std::string Number::text() const {
  return fraction_ ? shortest_repr(d_) : std::to_string(i_);
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

double to_fraction(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // strtod needs a terminated string, which a trimmed view does not promise, hence the copy.
    const std::string body(strip_whitespace(text));
    // strtod alone would also take "inf", "nan", hexadecimal or a number followed by other text,
    // so the form is checked first.
    if (!is_decimal_number(body))
      throw NumberError("could not convert string to float: " + quoted(text));
    return std::strtod(body.c_str(), nullptr);
  }
  throw NumberError("float() argument must be a string or a real number, not '" + type_name(value) +
                    "'");
}

std::int64_t to_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned values also count as integers in the JSON library, so their range is checked before
  // the general case below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw NumberError("integer too large: " + std::to_string(v));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour.
    if (std::isnan(d)) throw NumberError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw NumberError("cannot convert float infinity to integer");
    // Cuts towards zero, so 2.7 gives 2 and -2.7 gives -2.
    const double t = std::trunc(d);
    // The limits are -2^63 and 2^63. The lower one is itself a valid int64, but the upper one is
    // one past the maximum, hence < on one side and >= on the other.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
      throw NumberError("integer too large: " + shortest_repr(d));
    }
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::string_view body = strip_whitespace(text);
    std::size_t start = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
    // A lone sign or an empty text has no digits and is invalid.
    bool ok = body.size() > start;
    for (std::size_t i = start; ok && i < body.size(); ++i) ok = is_digit(body[i]);
    if (ok) {
      std::int64_t out = 0;
      // from_chars reads a minus but not a plus, so "+42" is read from the 4 and "-42" from its
      // sign.
      const char* first = body.data() + (body[0] == '+' ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(first, body.data() + body.size(), out);
      // The text is known to be a sign and digits, so a failure here can only mean that the value
      // is out of range.
      if (ec == std::errc() && ptr == body.data() + body.size()) return out;
      throw NumberError("integer too large: " + quoted(text));
    }
    throw NumberError("invalid literal for int() with base 10: " + quoted(text));
  }
  throw NumberError("int() argument must be a string, a bytes-like object or a real number, not '" +
                    type_name(value) + "'");
}

// Zero, empty text and empty containers are false, and null ends in the default case. The string
// "0" is true because it is not empty.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

double round_half_even(double x, int places) {
  if (!std::isfinite(x)) return x;
  // printf works on the exact binary value and breaks exact ties to the even digit.
  char buffer[400];
  // With two places, 0.125 is an exact tie and gives 0.12, while 2.675 is stored slightly below
  // its written value and gives 2.67.
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", places, x);
  if (n < 0 || n >= static_cast<int>(sizeof buffer)) return x;  // |x| beyond 1e308: whole already
  return std::strtod(buffer, nullptr);
}

std::string shortest_repr(double x) {
  // These have no exponent in their printed form, so the parsing below would find no 'e'.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(res.ptr - buffer));
  // sci is "[-]d[.ddd]e(+|-)XX": gather the digits and the decimal exponent.
  const bool negative = sci.front() == '-';
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // Steps over a plus, which from_chars rejects, but keeps a minus: "e+03" gives 3 and "e-05"
  // gives -5.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  std::string out = negative ? "-" : "";
  // Python's repr writes plain decimals in this range, so 1e15 is spelled out and 1e16 is not.
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go in after the
      // point.
      out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent + 1);
      // 1500 has digits "15" and four integer places, so two zeros are added, then ".0" to mark it
      // as a double.
      if (digits.size() <= int_digits) {
        out.append(digits).append(int_digits - digits.size(), '0').append(".0");
      } else {
        // For 12.5 the digits "125" are split after two places.
        out.append(digits, 0, int_digits).append(".").append(digits, int_digits);
      }
    }
  } else {
    out += digits.substr(0, 1);
    // A single digit takes no point, as in "1e+16".
    if (digits.size() > 1) out.append(".").append(digits, 1);
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    out.append(exponent < 0 ? "e-" : "e+");
    // The exponent has at least two digits, as in "1e-05".
    if (magnitude.size() < 2) out.append("0");
    out.append(magnitude);
  }
  return out;
}

}  // namespace verquill::advisors::pii
