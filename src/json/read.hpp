// Strict JSON reading for records: the first JSON value of a text, then member-by-member
// decoding with exact-then-case-insensitive name matching and clear type errors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace corvane::json {

// Parses the first JSON value in text; whatever follows it is not looked at. Bytes that
// are not valid UTF-8 inside strings and member names are replaced by U+FFFD. Nesting is
// limited to 1000 levels.
// Errors (with the parser's error code):
//   empty or white-space-only input, or input ending inside the value:
//     "unexpected end of JSON input"
//   malformed JSON: "invalid JSON at line %d, column %d: <reason>" (1-based, column
//     counted in bytes)
//
// Leniencies shared with ParseWhole: nesting up to 1000 levels, bytes that are not
// UTF-8 inside strings and names read as U+FFFD, and an escaped UTF-16 surrogate without
// its partner read as U+FFFD.
Result<boost::json::value> ParseFirst(std::string_view text);

// Like ParseFirst, but the text must hold exactly one JSON value: anything but white
// space after it is an "invalid JSON" error.
Result<boost::json::value> ParseWhole(std::string_view text);

// Converts a JSON value to a field type. `field` names the member in error texts, e.g.
//   json: "handshake_timeout_secs" must be an integer, not a string
//   json: "handshake_timeout_secs" must be an integer, not a fraction          (2.5)
//   json: "handshake_timeout_secs" must be a plain integer, without a decimal point
//         or exponent                                                          (1e3, 2.0)
//   json: "handshake_timeout_secs" must be an integer within 64 bits
//   json: "send_proxy_protocol" must be true or false, not a number
//   json: "name" must be a string, not a list
//   json: "servers" must be a list, not an object
//   json: "domains[1]" must be a string, not a number      (an element of a list)
// A null value gives the zero value (empty text, 0, false, empty list).
Result<std::int64_t> ToInt64(const boost::json::value& v, std::string_view field);
Result<std::string> ToString(const boost::json::value& v, std::string_view field);
Result<bool> ToBool(const boost::json::value& v, std::string_view field);
Result<std::vector<std::string>> ToStringList(const boost::json::value& v, std::string_view field);

// One member a record accepts: its JSON key and what to do with the member's value.
struct FieldSpec {
  std::string_view key;
  std::function<Status(const boost::json::value&)> decode;
};

// Decodes the members of obj into the fields, in the order the members appear; a null
// obj decodes nothing and succeeds. A member name is matched to a key exactly, else
// without regard to letter case (the first such key in `fields`). A member that matches
// no key fails with
//   json: unknown field "<name>"
// Of the members that match one key (repeated exactly or in
// another letter case) only the last counts: the others are not decoded at all, so a
// field is decoded at most once and lists never merge. A null member is matched but not
// decoded: its field keeps its value (zero in a fresh record). The first failing decode
// ends the decoding with its error. A value that is
// not an object fails with
//   json: expected an object, not a <kind>              (context empty)
//   json: "<context>" must be an object, not a <kind>   (otherwise)
Status DecodeObject(const boost::json::value& v, std::span<const FieldSpec> fields, std::string_view context = {});

// "a string", "a number", "a boolean", "a list", "an object" or "null", for error texts.
std::string_view KindName(const boost::json::value& v);

}  // namespace corvane::json
