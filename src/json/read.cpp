#include "json/read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>

#include "core/quote.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace corvane::json {
namespace {

namespace bj = boost::json;

// Deep enough for any real document (chat components nest a few levels), shallow
// enough that the recursive walks over a parsed value cannot exhaust a thread's stack.
constexpr std::size_t kMaxDepth = 1000;

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    const core::utf8::Rune r = core::utf8::Decode(s);
    if (r.valid) {
      out.append(s.data(), r.size);
    } else {
      core::utf8::Append(out, U'\uFFFD');
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Replaces each byte that is not valid UTF-8 in strings and member names by U+FFFD, so
// that a text with a stray byte reads the way other JSON readers take it instead of
// failing as a whole.
void RepairUtf8(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: {
      bj::string& s = v.get_string();
      if (!core::utf8::IsValid(s)) s = ToValidUtf8(s);
      break;
    }
    case bj::kind::array:
      for (bj::value& element : v.get_array()) RepairUtf8(element);
      break;
    case bj::kind::object: {
      bj::object& o = v.get_object();
      bool keysValid = true;
      for (bj::key_value_pair& member : o) {
        RepairUtf8(member.value());
        keysValid = keysValid && core::utf8::IsValid(member.key());
      }
      if (!keysValid) {
        bj::object repaired(o.storage());
        repaired.reserve(o.size());
        for (bj::key_value_pair& member : o) repaired[ToValidUtf8(member.key())] = std::move(member.value());
        o = std::move(repaired);
      }
      break;
    }
    default:
      break;
  }
}

Error TypeError(std::string_view field, std::string_view expected, const bj::value& v) {
  return Error(fmt::format("json: {} must be {}, not {}", core::Quote(field), expected, KindName(v)));
}

const FieldSpec* FindField(std::span<const FieldSpec> fields, std::string_view name) {
  for (const FieldSpec& field : fields) {
    if (field.key == name) return &field;
  }
  for (const FieldSpec& field : fields) {
    if (core::EqualFold(field.key, name)) return &field;
  }
  return nullptr;
}

}  // namespace

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the \uXXXX escape starting at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    const char c = text[k];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// JSON allows an escaped UTF-16 surrogate without its partner ("\ud83d"), which Boost's
// parser refuses. Such an escape stands for no character, so it is read as U+FFFD, as
// other readers do. The replacement has the same length, so error offsets still point
// into the caller's text. Gives nothing when the text has no lone surrogate.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // an ordinary escape: skip the escaped character
      continue;
    }
    const bool high = unit <= 0xDBFF;
    const int next = high ? escapedUnit(text, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

bj::parse_options readOptions() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // repaired after parsing
  return options;
}

Error syntaxError(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t lastBreak = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = lastBreak == std::string_view::npos ? offset + 1 : offset - lastBreak;
  return Error(fmt::format("invalid JSON at line {}, column {}: {}", line, column, ec.message()), ec);
}

// Parses the first value of text; with `whole`, only white space may follow it.
Result<bj::value> parse(std::string_view original, bool whole) {
  const std::optional<std::string> repaired = replaceLoneSurrogates(original);
  const std::string_view text = repaired ? std::string_view(*repaired) : original;
  bj::parser parser(bj::storage_ptr(), readOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves the rest unread.
  std::size_t offset = parser.write_some(text.data(), text.size(), ec);
  if (ec == bj::error::incomplete) return Error("unexpected end of JSON input", ec);
  if (ec) return syntaxError(text, offset, ec);
  if (whole) {
    while (offset < text.size() &&
           (text[offset] == ' ' || text[offset] == '\t' || text[offset] == '\n' || text[offset] == '\r')) {
      ++offset;
    }
    if (offset != text.size()) {
      return syntaxError(text, offset, bj::make_error_code(bj::error::extra_data));
    }
  }
  bj::value v = parser.release();
  RepairUtf8(v);
  return v;
}

}  // namespace

Result<boost::json::value> ParseFirst(std::string_view text) { return parse(text, false); }

Result<boost::json::value> ParseWhole(std::string_view text) { return parse(text, true); }

Result<std::int64_t> ToInt64(const boost::json::value& v, std::string_view field) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  switch (v.kind()) {
    case bj::kind::null:
      return std::int64_t{0};
    case bj::kind::int64:
      return v.get_int64();
    case bj::kind::uint64:
      // The parser uses uint64 only above the int64 range; checked all the same.
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get_uint64());
      return Error(fmt::format("json: {} must be an integer within 64 bits", core::Quote(field)));
    case bj::kind::double_: {
      // The parser gives a double for a fraction, an exponent, or an integer literal
      // outside the 64-bit range (an infinity beyond the double range). Such a literal
      // below INT64_MIN may round to exactly -2^63, hence <= there.
      const double d = v.get_double();
      if (!std::isfinite(d) || d >= kTwoTo63 || d <= -kTwoTo63) {
        return Error(fmt::format("json: {} must be an integer within 64 bits", core::Quote(field)));
      }
      if (d != std::trunc(d))
        return Error(fmt::format("json: {} must be an integer, not a fraction", core::Quote(field)));
      return Error(
          fmt::format("json: {} must be a plain integer, without a decimal point or exponent", core::Quote(field)));
    }
    default:
      return TypeError(field, "an integer", v);
  }
}

Result<std::string> ToString(const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (const bj::string* s = v.if_string()) return std::string(*s);
  return TypeError(field, "a string", v);
}

Result<bool> ToBool(const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return false;
  if (const bool* b = v.if_bool()) return *b;
  return TypeError(field, "true or false", v);
}

Result<std::vector<std::string>> ToStringList(const boost::json::value& v, std::string_view field) {
  std::vector<std::string> list;
  if (v.is_null()) return list;
  const bj::array* array = v.if_array();
  if (array == nullptr) return TypeError(field, "a list", v);
  list.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = ToString((*array)[i], fmt::format("{}[{}]", field, i));
    if (!element) return element.error();
    list.push_back(std::move(*element));
  }
  return list;
}

Status DecodeObject(const boost::json::value& v, std::span<const FieldSpec> fields, std::string_view context) {
  if (v.is_null()) return {};
  const bj::object* object = v.if_object();
  if (object == nullptr) {
    if (context.empty()) return Error(fmt::format("json: expected an object, not {}", KindName(v)));
    return TypeError(context, "an object", v);
  }
  // Each field takes exactly one member, the last that matches it in any letter case,
  // so "servers" and "SERVERS" in one object replace each other like two "servers"
  // would, and never add up. Counted by field position, so a hostile object with many
  // repeats costs one pass per member.
  // Problems are still reported in member order: the first unknown name or bad value.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::vector<std::size_t> fieldOf;
  std::vector<std::size_t> counted(fields.size(), kUnknown);
  fieldOf.reserve(object->size());
  for (const bj::key_value_pair& member : *object) {
    const FieldSpec* field = FindField(fields, member.key());
    fieldOf.push_back(field == nullptr ? kUnknown : static_cast<std::size_t>(field - fields.data()));
    if (field != nullptr) counted[fieldOf.back()] = fieldOf.size() - 1;
  }
  std::size_t i = 0;
  for (const bj::key_value_pair& member : *object) {
    const std::size_t field = fieldOf[i];
    if (field == kUnknown) return Error(fmt::format("json: unknown field {}", core::Quote(member.key())));
    // A null member leaves its field as it is: zero or empty in a fresh record.
    if (counted[field] == i++ && !member.value().is_null()) {
      if (Status s = fields[field].decode(member.value()); !s) return s;
    }
  }
  return {};
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "a list";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace corvane::json
