#pragma once
// Numbers as the PII analyses add, convert, round and write them: integers stay integers until
// a fraction joins them, and texts show fractions in their shortest form that reads back.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace verquill::advisors::pii {

using Json = nlohmann::ordered_json;

// A value that cannot be added or converted (a text, null, an array, an object...).
class NumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An integer or a fraction.
class Number {
 public:
  Number() = default;
  static Number integer(std::int64_t value);
  static Number fraction(double value);

  bool is_fraction() const { return fraction_; }
  double as_double() const { return fraction_ ? d_ : static_cast<double>(i_); }
  std::int64_t as_integer() const { return i_; }

  // `value` added as it comes: an integer adds as an integer, a fraction makes the sum a
  // fraction, true and false count 1 and 0; any other value raises NumberError.
  Number plus(const Json& value) const;

  Json to_json() const;
  // Integers plainly ("5"), fractions by shortest_repr ("2.5", "3.0").
  std::string text() const;

 private:
  bool fraction_ = false;
  std::int64_t i_ = 0;
  double d_ = 0;
};

// The name of a JSON value's kind as the analyses' error texts give it ("str", "NoneType"...).
std::string type_name(const Json& value);

// A number as is, true/false as 1.0/0.0, a text holding a decimal number (exponent allowed,
// white space around allowed) as that number; NumberError otherwise.
double to_fraction(const Json& value);

// An integer as is, a fraction cut toward zero, true/false as 1/0, a text holding an optionally
// signed run of decimal digits (white space around allowed) as that number; NumberError
// otherwise.
std::int64_t to_integer(const Json& value);

// Whether a value counts as true: true, a number other than 0, a non-empty text, array or object.
bool truthy(const Json& value);

// `x` rounded to `places` decimals: to the nearer value, an exact tie of the double to the even
// last digit (0.125 -> 0.12, 0.375 -> 0.38; 2.675 -> 2.67 since that double lies below the tie).
double round_half_even(double x, int places);

// The shortest text that reads back to `x`: fixed notation with at least one decimal
// ("3.0", "0.0001", "100.0") for exponents -4..15, otherwise scientific ("1e+16", "1.5e-05").
std::string shortest_repr(double x);

}  // namespace verquill::advisors::pii
