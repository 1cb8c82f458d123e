// The environment of every shell the daemon starts, and the small "xdg-open" stand-in
// that forwards URL opens through the terminal stream to the app.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace yorbe {

struct envMap {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // names in order of first appearance

  // Appends the name to the order unless present, and sets the value.
  void set(const std::string& name, std::string value);
  bool blank(const std::string& name) const;
  const std::string* get(const std::string& name) const;
  std::vector<std::string> list() const;
};

// Splits entries at the first "="; entries without one are ignored; a repeated name
// keeps its first position and takes its last value.
envMap envMapWithOrder(const std::vector<std::string>& list);
bool envHasUTF8Locale(const envMap& env);
std::string prependPathList(const std::string& list, const std::string& dir);

// The environment for a child whose resolved shell is `shell`, from the process
// environment. The caller appends YORBE_SESSION_ID.
std::vector<std::string> defaultWebSocketPTYEnv(const std::string& shell);
// The same from a given base environment and shim directory (empty: no shim).
std::vector<std::string> buildPTYEnv(const std::vector<std::string>& base, const std::string& shell,
                                     const std::string& shimDir);

inline constexpr const char* openShimMarker = "yorbe-open-shim v2";
// The script's text.
const std::string& openShimScript();
// Installs the shim under `home` (~/.yorbe/bin/xdg-open); returns the directory or
// empty on any failure.
std::string installOpenShimAt(const std::string& home);
// Once per process: the shim directory under HOME, or empty.
std::string ensureOpenShim();

}  // namespace yorbe
