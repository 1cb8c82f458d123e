// tmux format strings as tmux 3.3a expands them: #{name} variables (an unknown one
// is empty), the short forms #S #I #P #W #D #T #F #H #h, ## for a '#', the
// conditional #{?cond,then,else} and the comparisons and logic #{==:a,b},
// #{!=:a,b}, #{&&:a,b}, #{||:a,b}. Nothing is trimmed: a record of tab-separated
// fields keeps its empty trailing fields. Values come from a lookup, so a caller
// can fetch only what a format reads (tmuxFormatVariables), or from a map of
// variables (tmuxRenderFormat).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace yorbe {

// The value of a variable, or nothing when it is unknown (renders as "").
using tmuxFormatLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::string tmuxExpandFormat(std::string_view format, const tmuxFormatLookup& lookup);

// Format variables by name (tmux_format_context.h fills them from the app).
using tmuxFormatVars = std::map<std::string, std::string>;

// Expands a format with the variables of a map; an empty format gives the fallback.
// Nothing is trimmed: tmux prints a format as it expands it.
std::string tmuxRenderFormat(std::string_view format, const tmuxFormatVars& context, std::string_view fallback);

// Every variable name that expanding the format may read (short forms as their
// long names, user options with their '@').
std::set<std::string> tmuxFormatVariables(std::string_view format);

// The long name of a short form letter ("S" -> "session_name"), or "".
std::string_view tmuxShortFormName(char c);

}  // namespace yorbe
