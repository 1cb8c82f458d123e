/*
 * Expands tmux format strings such as "#S:#{window_index}" into text, and can also list the
 * variables a format mentions without expanding it. Both jobs walk the same grammar: expand and
 * item produce text, while collect and collectItem gather names, and the two pairs share the
 * helpers for braces, commas and modifiers. A modifier added to one walk therefore has to be added
 * to the other, or the list of names will not match what rendering asks for. Values come from a
 * lookup function, and a name it does not know expands to nothing.
 */
#include "tmux/tmux_format.h"

#include <charconv>
#include <vector>

namespace yorbe {

namespace {

// Index of the '}' that closes a "#{" whose content starts at `start`, or npos.
size_t closingBrace(std::string_view s, size_t start) {
  // Starts at 1 for the brace the caller has already passed. In "#{?a,#{b},c}" with start 2, the
  // inner "#{" raises it to 2, the brace at 8 lowers it to 1 and the one at 11 closes the item.
  int depth = 1;
  for (size_t k = start; k < s.size(); ++k) {
    if (s[k] == '#' && k + 1 < s.size()) {
      if (s[k + 1] == '{') ++depth;
      ++k;  // "#{" opens; "##", "#,", "#}" are escapes
      continue;
    }
    if (s[k] == '}' && --depth == 0) return k;
  }
  return std::string_view::npos;
}

// Splits at commas outside nested "#{...}" (an escaped "#," does not split).
std::vector<std::string_view> splitTop(std::string_view s) {
  // There is at least one part, even for empty input, so callers may read parts[0] unchecked.
  // "a,#{?b,c,d},e" gives "a", "#{?b,c,d}" and "e". The parts are views into s and keep their
  // escapes, which expand resolves later.
  std::vector<std::string_view> parts;
  size_t from = 0;
  int depth = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '#' && k + 1 < s.size()) {
      if (s[k + 1] == '{') ++depth;
      ++k;
      continue;
    }
    // A '}' with nothing open is ordinary text and must not take the depth below zero, or later
    // commas would no longer split.
    if (s[k] == '}' && depth > 0) {
      --depth;
      continue;
    }
    if (s[k] == ',' && depth == 0) {
      parts.push_back(s.substr(from, k - from));
      from = k + 1;
    }
  }
  parts.push_back(s.substr(from));
  return parts;
}

// Just "" and "0" are false; "00" or a space is true.
bool truthy(std::string_view v) { return !v.empty() && v != "0"; }

bool isPlainName(std::string_view s) { return s.find("#{") == std::string_view::npos && s.find('#') == std::string_view::npos; }

// "==:", "!=:", "&&:", "||:", "<:", ">:", "<=:", ">=:" at the start of an item.
std::string_view comparisonOp(std::string_view inner) {
  for (std::string_view op : {"==", "!=", "&&", "||", "<=", ">=", "<", ">"}) {
    // The colon check keeps operators apart: "<=:" does not match "<", because '=' follows it. The
    // size test comes first so that inner[op.size()] exists.
    if (inner.size() > op.size() && inner.substr(0, op.size()) == op && inner[op.size()] == ':') return op;
  }
  return {};
}

// "=N:" or "=-N:" truncation: the signed length and the rest, or nothing.
std::optional<std::pair<long, std::string_view>> truncation(std::string_view inner) {
  if (inner.size() < 3 || inner[0] != '=') return std::nullopt;
  size_t colon = inner.find(':');
  // A colon at index 1 means there is no number between it and the '='.
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  long n = 0;
  std::string_view num = inner.substr(1, colon - 1);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The whole text before the colon must be a number. "=-5:pane_title" gives -5 and "pane_title",
  // while "=5x:pane_title" is no truncation.
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return std::make_pair(n, inner.substr(colon + 1));
}

// Keeps a reference to the lookup, which must outlive the object. tmuxExpandFormat uses a
// temporary for a single call.
class expander {
 public:
  explicit expander(const tmuxFormatLookup& lookup) : lookup_(lookup) {}

  std::string expand(std::string_view s, int depth = 0) {
    std::string out;
    // Each nested "#{...}" adds one to depth. Past 32 the inner text becomes empty, which bounds
    // the recursion on deeply nested formats.
    if (depth > 32) return out;
    for (size_t i = 0; i < s.size();) {
      char c = s[i];
      if (c != '#' || i + 1 >= s.size()) {
        out += c;
        ++i;
        continue;
      }
      char d = s[i + 1];
      // Drops the '#' and keeps the character, so "a#,b" comes out as "a,b".
      if (d == '#' || d == ',' || d == '}') {
        out += d;
        i += 2;
        continue;
      }
      if (d == '{') {
        size_t close = closingBrace(s, i + 2);
        if (close == std::string_view::npos) {
          // An item that is never closed is copied as it stands, so "x#{foo" stays "x#{foo".
          out.append(s.substr(i));
          break;
        }
        out += item(s.substr(i + 2, close - i - 2), depth + 1);
        i = close + 1;
        continue;
      }
      std::string_view name = tmuxShortFormName(d);
      if (!name.empty()) {
        out += value(name);
        i += 2;
        continue;
      }
      // No short form for this letter: the '#' is kept and the letter is copied on the next pass.
      out += c;
      ++i;
    }
    return out;
  }

 private:
  std::string value(std::string_view name) {
    auto v = lookup_ ? lookup_(name) : std::nullopt;
    return v ? *v : std::string();
  }

  std::string item(std::string_view inner, int depth) {
    if (inner.empty()) return {};
    // For "?window_active,yes,no", a value of "1" gives "yes" and "0" gives "no". Without a third
    // part, false gives "". Parts beyond the third are ignored, so a literal comma in a branch
    // must be written "#,".
    if (inner[0] == '?') {
      auto parts = splitTop(inner.substr(1));
      std::string_view cond = parts[0];
      std::string v = isPlainName(cond) ? value(cond) : expand(cond, depth);
      if (truthy(v)) return parts.size() > 1 ? expand(parts[1], depth) : std::string();
      return parts.size() > 2 ? expand(parts[2], depth) : std::string();
    }
    // Operands are expanded as text, so a bare word is compared literally and a variable needs its
    // own "#{...}". Ordering is by string: "10" is less than "9".
    if (std::string_view op = comparisonOp(inner); !op.empty()) {
      auto parts = splitTop(inner.substr(op.size() + 1));
      std::string a = expand(parts[0], depth);
      std::string b = parts.size() > 1 ? expand(parts[1], depth) : std::string();
      bool r = false;
      if (op == "==") r = a == b;
      else if (op == "!=") r = a != b;
      else if (op == "&&") r = truthy(a) && truthy(b);
      else if (op == "||") r = truthy(a) || truthy(b);
      else if (op == "<") r = a < b;
      else if (op == ">") r = a > b;
      else if (op == "<=") r = a <= b;
      else r = a >= b;
      return r ? "1" : "0";
    }
    // The rest is returned unexpanded, with any escapes left in it.
    if (inner.starts_with("l:")) return std::string(inner.substr(2));
    if (auto t = truncation(inner)) {
      // Wrapping the rest in "#{...}" again lets modifiers stack: for the path "/home/user",
      // "=3:b:" first takes "user" and then "use".
      std::string v = expand("#{" + std::string(t->second) + "}", depth);
      size_t n = static_cast<size_t>(t->first < 0 ? -t->first : t->first);
      if (v.size() <= n) return v;
      // A negative length keeps the end: with "abcdef", =-3 gives "def" and =3 gives "abc".
      return t->first < 0 ? v.substr(v.size() - n) : v.substr(0, n);
    }
    if (inner.starts_with("b:") || inner.starts_with("d:")) {
      std::string v = expand("#{" + std::string(inner.substr(2)) + "}", depth);
      size_t slash = v.rfind('/');
      if (inner[0] == 'b') return slash == std::string::npos ? v : v.substr(slash + 1);
      // For "/usr/bin" d: gives "/usr", for "/usr" it gives "/", and for a name without a slash
      // ".".
      if (slash == std::string::npos) return ".";
      return slash == 0 ? "/" : v.substr(0, slash);
    }
    // The name is itself built from a format: if x holds "host", "#{#{x}}" looks up host.
    if (!isPlainName(inner)) return value(expand(inner, depth));
    return value(inner);
  }

  const tmuxFormatLookup& lookup_;
};

// Declared ahead because collect and collectItem call each other.
void collect(std::string_view s, std::set<std::string>& out, int depth);

void collectItem(std::string_view inner, std::set<std::string>& out, int depth) {
  if (inner.empty()) return;
  if (inner[0] == '?') {
    auto parts = splitTop(inner.substr(1));
    if (isPlainName(parts[0]))
      out.emplace(parts[0]);
    else
      collect(parts[0], out, depth);
    // Both branches are collected, since the value that picks one is not known yet.
    for (size_t k = 1; k < parts.size(); ++k) collect(parts[k], out, depth);
    return;
  }
  if (std::string_view op = comparisonOp(inner); !op.empty()) {
    for (auto p : splitTop(inner.substr(op.size() + 1))) collect(p, out, depth);
    return;
  }
  if (inner.starts_with("l:")) return;
  // The modifier is stripped and the rest read as an item again; the text gets shorter each time,
  // so this ends.
  if (auto t = truncation(inner)) return collectItem(t->second, out, depth);
  if (inner.starts_with("b:") || inner.starts_with("d:")) return collectItem(inner.substr(2), out, depth);
  // For a computed name such as "#{#{x}}" just x is reported, as the outer name depends on its
  // value.
  if (isPlainName(inner))
    out.emplace(inner);
  else
    collect(inner, out, depth);
}

void collect(std::string_view s, std::set<std::string>& out, int depth) {
  if (depth > 32) return;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] != '#') {
      ++i;
      continue;
    }
    char d = s[i + 1];
    if (d == '{') {
      size_t close = closingBrace(s, i + 2);
      // Matches expand, which copies an unclosed item as plain text, so no names follow.
      if (close == std::string_view::npos) return;
      collectItem(s.substr(i + 2, close - i - 2), out, depth + 1);
      i = close + 1;
      continue;
    }
    if (std::string_view name = tmuxShortFormName(d); !name.empty()) out.emplace(name);
    // Skipping both characters loses nothing, because "##" is an escape and any other second
    // character cannot start an item.
    i += 2;
  }
}

}  // namespace

// Case matters: 'H' and 'h' name different variables. An empty result means the letter has no
// short form.
std::string_view tmuxShortFormName(char c) {
  switch (c) {
    case 'D': return "pane_id";
    case 'F': return "window_flags";
    case 'H': return "host";
    case 'I': return "window_index";
    case 'P': return "pane_index";
    case 'S': return "session_name";
    case 'T': return "pane_title";
    case 'W': return "window_name";
    case 'h': return "host_short";
    default: return {};
  }
}

std::string tmuxExpandFormat(std::string_view format, const tmuxFormatLookup& lookup) {
  return expander(lookup).expand(format);
}

// Repeated names appear once: "#S:#{window_index} #S" gives session_name and window_index.
std::set<std::string> tmuxFormatVariables(std::string_view format) {
  std::set<std::string> out;
  collect(format, out, 0);
  return out;
}

// The fallback replaces an empty format, not an empty result, and is returned without being
// expanded.
std::string tmuxRenderFormat(std::string_view format, const tmuxFormatVars& context, std::string_view fallback) {
  if (format.empty()) return std::string(fallback);
  return tmuxExpandFormat(format, [&](std::string_view name) -> std::optional<std::string> {
    auto it = context.find(std::string(name));
    if (it == context.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace yorbe
