// Command-line options in the familiar single-or-double-dash style:
//   -name value, -name=value, --name value; booleans as -name or -name=<truth value>.
// Parsing stops at the first argument that is not an option and after a lone "--". An
// option this set declares, found after such an argument (not after "--"), is an error:
// "flag after argument: -name".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

class FlagSet {
 public:
  // `program` is the name shown in "Usage of %s:" (the name the program was invoked as).
  explicit FlagSet(std::string program);

  // Declares a text option; *target receives the default now and the parsed value later.
  // The FlagSet keeps the pointer, so target must outlive Parse.
  void String(std::string* target, std::string name, std::string defaultValue, std::string usage);
  // Declares a boolean option.
  void Bool(bool* target, std::string name, bool defaultValue, std::string usage);

  enum class Outcome {
    Parsed,  // options stored; rest() holds the arguments after them
    Help,    // -h or -help was given: print Usage() and exit 0
    Error,   // print errorLine(), a line feed and Usage(), then exit 2
  };
  // Parses args (without the program name).
  Outcome Parse(std::span<const std::string> args);

  // The line describing the parse error, without a line feed, e.g.
  // "flag provided but not defined: -x".
  const std::string& errorLine() const { return error_; }
  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // The usage listing: "Usage of <program>:" then, sorted by name, for each option
  //   "  -name" (+ " string" for a text option), LF,
  //   "    \t<usage>" (+ " (default \"<value>\")" for a text option with a non-empty default, the value
  //   quoted as core::Quote does), LF.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
    std::string usage;
  };
  // The name of a declared option that arg spells (-name, --name, with =value or not).
  std::optional<std::string_view> knownOptionName(std::string_view arg) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name for Usage()
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace corvane::app
