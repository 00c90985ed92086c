#include "app/flags.hpp"

#include <cassert>
#include <optional>

#include "core/quote.hpp"

namespace corvane::app {
namespace {

// Matches exact spellings only: "yes" or "tRUE" gives nullopt, which Parse reports as an error
// instead of taking it for false.
std::optional<bool> ParseTruth(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  assert(target != nullptr && !flags_.contains(name));
  *target = defaultValue;
  // The pointer of the other kind stays null, so isBool must be tested before either one is
  // dereferenced.
  flags_.emplace(std::move(name), Flag{false, target, nullptr, std::move(defaultValue), std::move(usage)});
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string usage) {
  assert(target != nullptr && !flags_.contains(name));
  *target = defaultValue;
  flags_.emplace(std::move(name), Flag{true, nullptr, target, {}, std::move(usage)});
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  error_.clear();
  rest_.clear();
  const auto fail = [this](std::string line) {
    error_ = std::move(line);
    return Outcome::Error;
  };
  std::size_t next = 0;
  bool terminated = false;  // by "--", after which every word is an argument
  while (next < args.size()) {
    const std::string& arg = args[next];
    // "-" alone and anything not starting with a dash end the options and stay in rest().
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        terminated = true;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::Help;
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      // A boolean never takes the next argument: "-debug false" leaves "false" as rest.
      if (!value) {
        *flag.flag = true;
      } else if (const auto truth = ParseTruth(*value)) {
        *flag.flag = *truth;
      } else {
        return fail("invalid boolean value " + core::Quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      continue;
    }
    if (!value && next < args.size()) value = args[next++];
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    *flag.text = std::string(*value);
  }
  // A word ends the options, and what follows it is left to the caller; but an option
  // this program knows among that was surely meant as one ("corvane extra -check" would
  // otherwise serve instead of checking), so it is refused. After "--" nothing is.
  if (!terminated) {
    for (std::size_t i = next; i < args.size(); ++i) {
      if (const auto name = knownOptionName(args[i])) return fail("flag after argument: -" + std::string(*name));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::Parsed;
}

std::optional<std::string_view> FlagSet::knownOptionName(std::string_view arg) const {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  name = name.substr(0, name.find('='));
  if (name.empty() || !flags_.contains(name)) return std::nullopt;
  return name;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    if (!flag.isBool) out += " string";
    out += "\n    \t";
    out += flag.usage;
    if (!flag.isBool && !flag.defaultText.empty()) out += " (default " + core::Quote(flag.defaultText) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace corvane::app
