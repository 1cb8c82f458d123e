// `yorbe __tmux-compat ARGS...`: one tmux command performed through the app's v2
// methods. One command table of {name, aliases, value options, switches, target kind,
// handler} drives the dispatch, as tmux's own cmd_entry table does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_runtime.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

using tmuxCommandHandler = status (*)(const tmuxRuntime&, const tmuxParsed&, tmuxTarget&);

struct tmuxCommandEntry {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::vector<std::string_view> valueOptions;
  std::vector<std::string_view> switches;
  // What -t names; the handler gets it resolved as this kind on first use.
  tmuxTargetKind target = tmuxTargetKind::none;
  // Null for the accepted commands that do nothing (their arguments are not parsed).
  tmuxCommandHandler handler = nullptr;
};

const std::vector<tmuxCommandEntry>& tmuxCommandTable();
// The entry for a lower-cased name or alias; null when unsupported.
const tmuxCommandEntry* findTmuxCommand(std::string_view name);

status dispatchTmuxCommand(const tmuxRuntime& rt, std::string_view name, const std::vector<std::string>& args);

// The whole command with an explicit runtime and error sink; returns the exit code.
int runTmuxCompatWith(tmuxRuntime rt, const std::vector<std::string>& words,
                      const std::function<void(std::string_view)>& err);

// The CLI's entry: process environment, standard output and error.
int runTmuxCompat(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh);
int runTmuxCompatFamily(const cliInvocation& inv);

}  // namespace yorbe
