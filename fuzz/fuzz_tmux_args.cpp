// The tmux command line as an agent types it: global options, the per-command flag
// grammar against every command's declared flags, format rendering (conditionals
// and comparisons nest), the variables a format reads, and command strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tmux/tmux_args.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_compat.h"
#include "tmux/tmux_format.h"

using namespace yorbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Words are separated by NUL bytes.
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i)
    if (i == in.size() || in[i] == '\0') {
      words.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }

  auto cmd = splitTmuxCmd(words);
  if (cmd) {
    if (cmd->args.size() >= words.size()) std::abort();
    const tmuxCommandEntry* e = findTmuxCommand(cmd->name);
    const auto& table = tmuxCommandTable();
    const tmuxCommandEntry& entry = e ? *e : table[size % table.size()];
    tmuxParsed p = parseTmuxArgs(cmd->args, entry.valueOptions, entry.switches);
    if (p.positional.size() > cmd->args.size()) std::abort();
    for (const auto& [flag, on] : p.flags)
      if (!on || flag.size() != 2 || flag[0] != '-') std::abort();
  }

  tmuxFormatVars ctx = {{"pane_id", "%1"}, {"window_name", words.empty() ? "" : words.back()}};
  std::string out = tmuxRenderFormat(in, ctx, "fallback");
  // Only an empty format gives the fallback; rendering is deterministic.
  if (in.empty() && out != "fallback") std::abort();
  if (out != tmuxRenderFormat(in, ctx, "fallback")) std::abort();
  // Reading every variable as true takes every conditional's first branch; the
  // variables a format reads are collected without expanding it.
  (void)tmuxExpandFormat(in, [](std::string_view) -> std::optional<std::string> { return std::string("1"); });
  (void)tmuxFormatVariables(in);
  if (auto cmds = tmuxParseCommandString(in))
    for (const auto& c : *cmds)
      if (c.empty()) std::abort();
  return 0;
}
