// The program's one set of JSON writing rules, on top of Boost.JSON's value model.
//
// Objects are written in the order their members were inserted: build records in field
// declaration order and maps in ascending byte order of their keys.
// Strings escape quotes, backslashes and control characters, and also "<", ">", "&" as
// \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029; other non-ASCII characters
// are written as UTF-8, and each byte that is not valid UTF-8 becomes U+FFFD.
// Integers are written in decimal; doubles as the shortest text that reads back to the
// same number, in exponent form only below 1e-6 or from 1e21 on (1e-7, 1e+21). JSON has
// no infinity or NaN: such a double is written as null.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::json {

// Appends s as a JSON string literal (with its quotes) by the rules above.
void AppendString(std::string& out, std::string_view s);

// Compact form: no spaces, no line breaks, no final line feed.
std::string Write(const boost::json::value& v);

// Appends the compact form of v to out, for a text built piece by piece.
void Append(std::string& out, const boost::json::value& v);

// Indented form: members and elements one per line, indented by two spaces per level,
// "key": value with one space after the colon, empty arrays and objects as [] and {};
// no final line feed.
std::string WriteIndented(const boost::json::value& v);

}  // namespace corvane::json
