/*
 * Turns session records into a text table with aligned columns, and milliseconds into a short
 * duration. All cells are collected first, because a column's width depends on its longest cell.
 * Records that are not objects or have no string session_id get no row, while a missing number
 * shows as 0.
 */
#include "attach/session_table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/strings.h"

namespace yorbe {

namespace {

long long intField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  return jsonIntegral(it->value()).value_or(0);
}

// Ids with control characters are shown quoted, so a listing never drives the terminal.
std::string printableID(std::string_view id) {
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return quoteString(id);
  return std::string(id);
}

}  // namespace

std::string formatIdleDuration(long long ms) {
  // Negative input counts as zero and part seconds are dropped. 187000 ms is 187 s, shown as
  // "3m07s"; from a minute up, two units are shown, so 3600 s gives "1h00m".
  long long s = std::max(0LL, ms) / 1000;
  char buf[64];
  if (s < 60) std::snprintf(buf, sizeof buf, "%llds", s);
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  else if (s < 86400) std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  else std::snprintf(buf, sizeof buf, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  return buf;
}

std::string formatSessionTable(const json::array& sessions) {
  std::vector<std::vector<std::string>> rows = {{"SESSION", "SIZE", "CLIENTS", "IDLE"}};
  for (const auto& v : sessions) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    auto id = o.find("session_id");
    if (id == o.end() || !id->value().is_string()) continue;
    long long clients = intField(o, "attachment_count");
    rows.push_back({printableID(id->value().get_string()),
                    std::to_string(intField(o, "effective_cols")) + "x" + std::to_string(intField(o, "effective_rows")),
                    std::to_string(clients),
                    clients > 0 ? std::string("-") : formatIdleDuration(intField(o, "unattached_for_ms"))});
  }
  std::vector<size_t> width(4, 0);
  for (auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  std::string out;
  for (auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Pads to the column width plus a gap of two; the last column gets no trailing spaces.
      if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace yorbe
