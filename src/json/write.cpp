#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/object.hpp>

#include "core/utf8.hpp"

namespace corvane::json {
namespace {

namespace bj = boost::json;

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  const char esc[] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(esc, sizeof esc);
}

// The escape for an ASCII byte, or nullptr when the byte is written as itself.
const char* AsciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

// "<", ">" and "&" are escaped so the text can be embedded in HTML safely.
bool NeedsUnicodeEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&'; }

// Numbers as the shortest text that reads back to the same double: plain decimals for
// magnitudes in [1e-6, 1e21), exponent form outside, with the exponent's leading zero
// dropped (1e-7, 1e+21).
void AppendDouble(std::string& out, double d) {
  // JSON has no infinities or NaN. A parsed number beyond the double range arrives as
  // an infinity; null is the only valid text that does not invent a value.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (exponent) {
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
}

template <class Int>
void AppendInteger(std::string& out, Int n) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

class Writer {
 public:
  Writer(std::string& out, bool indented) : out_(out), indented_(indented) {}

  void value(const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        out_ += "null";
        break;
      case bj::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        break;
      case bj::kind::int64:
        AppendInteger(out_, v.get_int64());
        break;
      case bj::kind::uint64:
        AppendInteger(out_, v.get_uint64());
        break;
      case bj::kind::double_:
        AppendDouble(out_, v.get_double());
        break;
      case bj::kind::string:
        AppendString(out_, v.get_string());
        break;
      case bj::kind::array:
        array(v.get_array());
        break;
      case bj::kind::object:
        object(v.get_object());
        break;
    }
  }

 private:
  void array(const bj::array& a) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    bool first = true;
    for (const bj::value& element : a) {
      separator(first);
      value(element);
    }
    --depth_;
    newline();
    out_ += ']';
  }

  void object(const bj::object& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const bj::key_value_pair& member : o) {
      separator(first);
      AppendString(out_, member.key());
      out_ += indented_ ? ": " : ":";
      value(member.value());
    }
    --depth_;
    newline();
    out_ += '}';
  }

  void separator(bool& first) {
    if (!first) out_ += ',';
    first = false;
    newline();
  }

  void newline() {
    if (!indented_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool indented_;
  std::size_t depth_ = 0;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&](std::size_t upTo) { out.append(s.data() + plain, upTo - plain); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = AsciiEscape(c);
      if (esc == nullptr && !NeedsUnicodeEscape(c)) {
        ++i;
        continue;
      }
      flush(i);
      if (esc != nullptr) {
        out += esc;
      } else {
        AppendUnicodeEscape(out, c);
      }
      plain = ++i;
      continue;
    }
    const core::utf8::Rune r = core::utf8::Decode(s.substr(i));
    if (!r.valid) {
      flush(i);
      out += kReplacement;
      plain = ++i;
      continue;
    }
    // The line and paragraph separators end a statement in older JavaScript.
    if (r.cp == U'\u2028' || r.cp == U'\u2029') {
      flush(i);
      AppendUnicodeEscape(out, r.cp);
      plain = i + r.size;
    }
    i += r.size;
  }
  flush(i);
  out += '"';
}

std::string Write(const boost::json::value& v) {
  std::string out;
  Append(out, v);
  return out;
}

void Append(std::string& out, const boost::json::value& v) { Writer(out, false).value(v); }

std::string WriteIndented(const boost::json::value& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

}  // namespace corvane::json
