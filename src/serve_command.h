// The daemon command line: role choice, `version`, `serve` and its flags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace yorbe {

// True when the process should run as the app-control CLI.
bool shouldRunCLIForInvocation(const std::string& program, const std::vector<std::string>& args);

// The daemon command line; returns the exit code and never ends the process.
int run(const std::vector<std::string>& args, int inFd, int outFd, int errFd);

void usage(int errFd);

// A flag set with the usual single-word long-flag rules: one or two dashes,
// name=value or name value, booleans only as name or name=bool, stop at the first
// non-flag or after "--", the last value wins.
class flagSet {
 public:
  enum class kind { boolean, string, int64, uint64 };
  struct flag {
    std::string name;
    kind k = kind::boolean;
    std::string help;
    std::string defValue;  // as text
    // current value
    bool b = false;
    std::string s;
    long long i = 0;
    unsigned long long u = 0;
    bool set = false;
  };

  explicit flagSet(std::string name) : name_(std::move(name)) {}
  void addBool(const std::string& n, bool def, const std::string& help);
  void addString(const std::string& n, const std::string& def, const std::string& help);
  void addInt(const std::string& n, long long def, const std::string& help);
  void addUint(const std::string& n, unsigned long long def, const std::string& help, bool is64 = false);

  // On failure the error text is the parser's message; help requests give "help requested".
  status parse(const std::vector<std::string>& args);
  // Sorted flag listing as printed after a parse error.
  std::string usageText() const;
  const flag& get(const std::string& n) const { return flags_.at(n); }
  const std::vector<std::string>& args() const { return rest_; }

 private:
  status setValue(flag& f, const std::string& value);
  std::string name_;
  std::map<std::string, flag> flags_;
  std::vector<std::string> rest_;
};

// Parses an integer with an optional sign and base prefix (0x, 0o, 0b, leading 0 for octal).
result<long long> parseIntBase0(const std::string& s);
result<unsigned long long> parseUintBase0(const std::string& s);

}  // namespace yorbe
