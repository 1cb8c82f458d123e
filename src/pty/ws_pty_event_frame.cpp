// The control frame's JSON form.
#include "pty/ws_pty_event_frame.h"

#include "common/json.h"

namespace yorbe {

// Type goes first and is written even when empty, so each optional member can simply start with
// its own comma. Type "ready" with only SessionID "s1" gives {"type":"ready","session_id":"s1"}.
std::string encodeEventFrame(const wsPTYEventFrame& f) {
  std::string out = "{\"type\":";
  appendJSONString(out, f.Type);
  if (!f.SessionID.empty()) {
    out += ",\"session_id\":";
    appendJSONString(out, f.SessionID);
  }
  if (!f.AttachmentID.empty()) {
    out += ",\"attachment_id\":";
    appendJSONString(out, f.AttachmentID);
  }
  if (!f.Message.empty()) {
    out += ",\"message\":";
    appendJSONString(out, f.Message);
  }
  out += '}';
  return out;
}

std::optional<wsPTYEventFrame> decodeEventFrame(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  wsPTYEventFrame f;
  auto& o = v->get_object();
  auto str = [&](const char* k, std::string& dst) -> bool {
    auto it = o.find(k);
    // A missing key or a null leaves the field empty and counts as success, so "{}" decodes to a
    // frame with an empty Type; callers have to check it. Keys not asked for are ignored.
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    dst = std::string(it->value().get_string());
    return true;
  };
  if (!str("type", f.Type) || !str("session_id", f.SessionID) || !str("attachment_id", f.AttachmentID) ||
      !str("message", f.Message))
    return std::nullopt;
  return f;
}

}  // namespace yorbe
