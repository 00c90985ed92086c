/*
 * Builds the JSON text for the history and unknown-address replies and reads parameters from a
 * request target, working only on its arguments. The history document is appended piece by piece
 * to one string, because its sample lists can be long; the smaller documents are built as
 * Boost.JSON values first. For each server the history writer looks up the health record by name
 * and passes its status text through the status reader. That reader flattens the message into one
 * string and then strips formatting codes from it, so the order of those two steps matters.
 */
#include "admin/history_json.hpp"

#include <chrono>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "admin/http.hpp"
#include "health/state.hpp"
#include "json/write.hpp"
#include "wake/server_state.hpp"

namespace corvane::admin {

namespace json = boost::json;

namespace {

// Deepest nesting of text components followed; a deeper message is cut there.
constexpr int kMaxComponentDepth = 16;
// Most sample names listed.
constexpr std::size_t kMaxSample = 100;
// How many servers' entries are written before the text's size is estimated from them
// and reserved.
constexpr std::size_t kSampledEntries = 16;

// Appends samples as a JSON array of {"t","active","connections","bytes_in","bytes_out",
// "online","latency_ms","up"}, and "state" for a server that sleeps: numbers in decimal,
// a bool and a fixed word, which need no escaping, so each is written directly rather
// than built as a document first.
void appendSamples(std::string& out, const std::vector<history::Sample>& samples) {
  out += '[';
  bool first = true;
  for (const history::Sample& s : samples) {
    if (!first) out += ',';
    first = false;
    // Doubled braces are fmt's escape for a literal brace; the object is left open here so that
    // the optional state can still be added.
    fmt::format_to(std::back_inserter(out),
                   R"({{"t":{},"active":{},"connections":{},"bytes_in":{},"bytes_out":{},"online":{},)"
                   R"("latency_ms":{},"up":{})",
                   s.t, s.active, s.connections, s.bytesIn, s.bytesOut, s.online, s.latencyMs, s.up);
    // Zero means the sample carries no state; other values are the ServerState enumerator plus
    // one, so 1 stands for the enumerator with value 0.
    if (s.state != 0) {
      fmt::format_to(std::back_inserter(out), R"(,"state":"{}")",
                     wake::StateName(static_cast<wake::ServerState>(s.state - 1)));
    }
    out += '}';
  }
  out += ']';
}

// The plain text of a message: a string, or a component with "text" and "extra".
void flatten(const json::value& v, std::string& out, int depth) {
  // The first call passes depth 0 and every nested value adds one, so levels 0 to 16 are read. The
  // limit bounds the recursion however deeply the status text nests; text gathered before the cut
  // is kept.
  if (depth > kMaxComponentDepth) return;
  if (const json::string* s = v.if_string()) {
    out.append(s->data(), s->size());
  } else if (const json::array* parts = v.if_array()) {
    for (const json::value& part : *parts) flatten(part, out, depth + 1);
  } else if (const json::object* component = v.if_object()) {
    // A component's own text goes before its extras, which is reading order:
    // {"text":"A","extra":["B",{"text":"C"}]} gives "ABC". Numbers, booleans and nulls add
    // nothing.
    if (auto it = component->find("text"); it != component->end() && it->value().is_string()) {
      flatten(it->value(), out, depth + 1);
    }
    if (auto it = component->find("extra"); it != component->end()) flatten(it->value(), out, depth + 1);
  }
}

// Null only when the key is absent; a JSON null comes back as a pointer to a null value, so
// callers still check the kind. The pointer refers into obj and lasts no longer than it.
const json::value* member(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// Malformed or cut-off escapes are copied as they stand, so "a%20b+c" gives "a b c" while "%zz"
// and a final "%2" stay unchanged.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A; i then skips the two digits and the loop
      // steps past the last of them.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string stripFormatting(std::string_view text) {
  constexpr std::string_view kSection = "\xC2\xA7";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Near the end substr returns fewer bytes, so the comparison simply fails there. In "§§a" the
    // second sign counts as the first one's code, which leaves "a".
    if (text.substr(i, kSection.size()) != kSection) {
      out += text[i++];
      continue;
    }
    i += kSection.size();
    // The code is one character, which may take several bytes.
    if (i < text.size()) ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Only text that is not a JSON object gives nothing. Missing or wrongly typed members leave an
// empty string or list, so a result has all three keys.
std::optional<json::value> plainStatusJSON(std::string_view statusText) {
  boost::system::error_code ec;
  const json::value doc = json::parse(statusText, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::object& status = doc.as_object();
  json::object out;
  std::string version;
  if (const json::value* v = member(status, "version"); v && v->is_object()) {
    if (const json::value* name = member(v->as_object(), "name"); name && name->is_string()) {
      version = name->as_string().c_str();
    }
  }
  std::string motd;
  if (const json::value* d = member(status, "description")) flatten(*d, motd, 0);
  json::array sample;
  if (const json::value* p = member(status, "players"); p && p->is_object()) {
    if (const json::value* list = member(p->as_object(), "sample"); list && list->is_array()) {
      for (const json::value& player : list->as_array()) {
        // The limit counts names kept, not entries looked at: entries that are not objects or lack
        // a string name use up none of it.
        if (sample.size() == kMaxSample) break;
        if (!player.is_object()) continue;
        const json::value* name = member(player.as_object(), "name");
        if (name && name->is_string()) sample.emplace_back(stripFormatting(name->as_string()));
      }
    }
  }
  out["version"] = stripFormatting(version);
  // Stripping follows flattening, so a code whose sign ends one component and whose character
  // starts the next is still removed whole.
  out["motd"] = stripFormatting(motd);
  out["sample"] = std::move(sample);
  return json::value(std::move(out));
}

std::string historyJSON(const history::Series& totals,
                        const std::vector<std::pair<std::string, history::Series>>& servers,
                        const std::vector<health::State>& health) {
  // The keys are views into the names in health and the values point at its records, so the map is
  // usable only while that vector is unchanged. If a name occurs twice, the later record wins.
  std::unordered_map<std::string_view, const health::State*> healthByName;
  healthByName.reserve(health.size());
  for (const auto& state : health) healthByName[state.Name] = &state;
  std::string out = fmt::format(R"({{"interval_secs":{},"totals":{{"hour":)", history::kIntervalSecs);
  appendSamples(out, totals.hour);
  out += R"(,"day":)";
  appendSamples(out, totals.day);
  out += R"(},"servers":[)";
  // Marks where the server entries begin, so that the totals' samples do not distort the average
  // entry size.
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& [name, series] = servers[i];
    if (i != 0) out += ',';
    out += R"({"name":)";
    corvane::json::AppendString(out, name);
    out += R"(,"hour":)";
    appendSamples(out, series.hour);
    out += R"(,"day":)";
    appendSamples(out, series.day);
    if (auto it = healthByName.find(name); it != healthByName.end() && !it->second->status.empty()) {
      if (auto status = plainStatusJSON(it->second->status)) {
        out += R"(,"status":)";
        corvane::json::Append(out, *status);
      }
    }
    out += '}';
    // Runs once, after the 16th entry. With 50 servers and 160,000 bytes written by then, it
    // reserves for 34 more entries of 10,000 bytes, plus an eighth and one byte. With 16 servers
    // or fewer it reserves nothing.
    if (i + 1 == kSampledEntries) reserveForRest(out, start, i + 1, servers.size());
  }
  out += "]}";
  return out;
}

json::value unknownHostsJSON(const std::vector<proxy::UnknownHosts::Entry>& hosts) {
  json::array list;
  list.reserve(hosts.size());
  for (const auto& e : hosts) {
    list.push_back(json::object{{"host", e.host},
                                {"count", e.count},
                                {"last_seen", health::FormatRfc3339Nano(e.lastSeen, std::chrono::seconds(0))}});
  }
  return json::object{{"hosts", std::move(list)}};
}

// A parameter without "=" gives an empty string, which differs from the nothing returned for an
// absent one.
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Pairs are split before decoding, so an escaped separator stays inside its value:
    // "server=a%26b" gives "a&b". Names are decoded too, and the first match ends the search.
    if (percentDecoded(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace corvane::admin
