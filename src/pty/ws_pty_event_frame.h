// The JSON control frame the hub hands its clients as a text frame (today only the
// ready frame, {"type":"ready","session_id":...,"attachment_id":...}), and its
// reading by the transports that turn it into their own messages. The hub's own
// header leaves JSON out; the units that make or read these frames include this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

// Empty fields other than type are omitted when encoded.
struct wsPTYEventFrame {
  std::string Type;
  std::string SessionID;
  std::string AttachmentID;
  std::string Message;
};

std::string encodeEventFrame(const wsPTYEventFrame& f);
// Nothing for text that is not a JSON object, or whose fields are not strings.
std::optional<wsPTYEventFrame> decodeEventFrame(std::string_view text);

}  // namespace yorbe
