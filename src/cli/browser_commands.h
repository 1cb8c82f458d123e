// `yorbe browser <sub> ...`: drives the app's built-in browser, one v2 request per
// subcommand.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_socket.h"
#include "common/json.h"

namespace yorbe {

struct browserCommandSpec {
  std::string method;
  std::vector<std::string> flagKeys;
  bool allowPositionalURL = false;
  bool allowPositionalScript = false;
  bool allowPositionalKey = false;
  bool allowPositionalQuery = false;
  bool allowPositionalValue = false;
  bool useWorkspaceEnv = false;
  bool useSurfaceEnv = false;
};

// Subcommand name to row.
const std::map<std::string, browserCommandSpec, std::less<>>& browserCommandTable();

// Every subcommand name, sorted, joined by ", ".
std::string browserSubcommandHint();

// Fills selector, then value or text, from positional words.
void applyBrowserValuePositionals(json::object& params, std::vector<std::string> positional, bool hasValueFlag,
                                  bool hasTextFlag);

int runBrowserRelay(const std::string& addr, const std::vector<std::string>& words, bool jsonOutput,
                    const addrRefresher& refresh);

}  // namespace yorbe
