// The JSON documents of the history and unknown-address routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "history/history.hpp"
#include "proxy/unknown_hosts.hpp"

namespace corvane::health {
struct State;
}

namespace corvane::admin {

// {"interval_secs":10,"totals":{"hour":[S...],"day":[S...]},"servers":[{"name","hour",
// "day","status"}...]} with each S as {"t","active","connections","bytes_in",
// "bytes_out","online","latency_ms","up"}, oldest first; servers in the order given
// (the history's name order). "status" comes from the server's record in health and is
// left out when it has no status text that reads as a status document. Compact JSON
// text, written piece by piece into a text reserved for the whole with room for a final
// line feed.
std::string historyJSON(const history::Series& totals,
                        const std::vector<std::pair<std::string, history::Series>>& servers,
                        const std::vector<health::State>& health);

// {"version","motd","sample":[names]} from a backend's status text, each as plain text:
// formatting codes (the section sign and the character after it) removed, and the
// message of the day flattened from its text components. Nothing when the text is not
// a JSON object.
std::optional<boost::json::value> plainStatusJSON(std::string_view statusText);

// The text with every formatting code (U+00A7 and the character that follows) removed.
std::string stripFormatting(std::string_view text);

// {"hosts":[{"host","count","last_seen"}...]} in the order given (most recent first),
// last_seen as RFC 3339 in UTC.
boost::json::value unknownHostsJSON(const std::vector<proxy::UnknownHosts::Entry>& hosts);

// The value of the first `name` parameter of a request target's query, with "+" and
// percent escapes decoded; nothing when the query does not name it.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

}  // namespace corvane::admin
