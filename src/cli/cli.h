// The app-control command line (`yorbe`): global options, the command table, the
// v1 and v2 ways of turning a command into one request, and the pieces the other
// command families (browser, tmux, launchers) share: flag parsing, flag-to-parameter
// keys, environment fallbacks and result printing.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_socket.h"
#include "common/json.h"
#include "common/result.h"

namespace yorbe {

// What a command family's entry point receives.
struct cliInvocation {
  std::string socketAddr;
  std::vector<std::string> words;  // the words after the command word
  bool jsonOutput = false;
  addrRefresher refresh;           // empty unless the address came from the address file
};

// A command word handed to a whole command family rather than the table.
struct commandFamily {
  std::string_view word;
  int (*run)(const cliInvocation&);
};

// Runs one CLI command with the arguments after the program name; returns the exit
// code. `families` are the families beyond this layer's own (rpc, browser): the
// launchers and the tmux shim, which build on this layer and so are handed in by the
// entry point (app_commands.h).
int runCLI(const std::vector<std::string>& args, std::span<const commandFamily> families);

enum class protocolVersion : int { v1 = 0, v2 = 1 };

struct commandSpec {
  std::string name;
  protocolVersion proto = protocolVersion::v1;
  std::string v1Cmd;
  std::string v2Method;
  std::vector<std::string> flagKeys;
  bool noParams = false;
  std::map<std::string, std::string> paramKeyOverrides;
  json::object defaultParams;
};

// The fixed command table, in its own order, and lookup by command word.
const std::vector<commandSpec>& commandTable();
const commandSpec* findCommand(std::string_view name);

struct parsedFlags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
};
// Long flags only ("--key value"); "--" ends flags; every other word is positional.
result<parsedFlags> parseFlags(const std::vector<std::string>& words, const std::vector<std::string>& allowed);
std::string flagParamKey(std::string_view flagKey);

void applyWorkspaceEnvFallback(json::object& params);
void applySurfaceEnvFallback(json::object& params);

// The human-readable form of a v2 result.
std::string defaultRelayOutput(std::string_view resultText);

// Writes the usage text to standard error.
void cliUsage();


int execV1(const std::string& addr, const commandSpec& spec, const std::vector<std::string>& words,
           const addrRefresher& refresh);
int execV2(const std::string& addr, const commandSpec& spec, const std::vector<std::string>& words, bool jsonOutput,
           const addrRefresher& refresh);
int runRPC(const std::string& addr, const std::vector<std::string>& words, bool jsonOutput,
           const addrRefresher& refresh);

// Output helpers: standard output and standard error, errors ignored.
void printOut(std::string_view text);
void printErr(std::string_view text);

}  // namespace yorbe
