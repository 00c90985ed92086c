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

#include "base/result.hpp"

namespace corvane::base::json {

// Parses the first JSON value in text; whatever follows it is not looked at.
// Errors:
//   empty or white-space-only input, or input ending inside the value:
//     "unexpected end of JSON input"
//   malformed JSON: "invalid JSON at line %d, column %d: <reason>" (1-based, column
//     counted in bytes)
Result<boost::json::value> ParseFirst(std::string_view text);

// Converts a JSON value to a field type. `field` names the member in error texts, e.g.
//   json: "handshake_timeout_secs" must be an integer, not a string
//   json: "handshake_timeout_secs" must be an integer, not a fraction
//   json: "handshake_timeout_secs" must be an integer within 64 bits
//   json: "servers" must be a list, not an object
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

// Decodes the members of obj (null decodes nothing and succeeds) into the fields.
// A member name is matched to a key exactly, else without regard to letter case (the
// first such key in `fields`). A member that matches no key fails with
//   json: unknown field "<name>"
// A value that is not an object fails with: json: expected an object, not a <kind>
// (prefixed with the field's name in quotes when `context` is not empty).
Status DecodeObject(const boost::json::value& v, std::span<const FieldSpec> fields,
                    std::string_view context = {});

// "a string", "a number", "an object", ... for error texts.
std::string_view KindName(const boost::json::value& v);

}  // namespace corvane::base::json
