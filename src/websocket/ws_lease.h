// Admission of WebSocket clients: the auth frame every connection sends first, the
// lease files the app writes, and the texts that end a refused connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

// The first message of every WebSocket connection.
struct wsAuthFrame {
  std::string Type;
  std::string Token;
  std::string SessionID;
  std::string AttachmentID;
  int Cols = 0;
  int Rows = 0;
  bool SessionIDExplicit = false;  // set by normalisation, not part of the JSON
};

// A lease file as the app writes it.
struct wsLease {
  int64_t Version = 0;
  std::string TokenSHA256;
  int64_t ExpiresAtUnix = 0;
  std::string SessionID;
  bool SingleUse = false;
};

// Lease errors carry these codes so callers can pick the close reason.
inline constexpr int leaseErrMissing = 1;
inline constexpr int leaseErrExpired = 2;
inline constexpr int leaseErrRejected = 3;
error errAttachLeaseMissing();   // "attach lease missing"
error errAttachLeaseExpired();   // "attach lease expired"
error errAttachLeaseRejected();  // "attach lease rejected"

// Decodes an auth frame; none when the text is not a JSON object, "type" is not exactly
// "auth" or the token is empty.
std::optional<wsAuthFrame> decodeWSAuthFrame(std::string_view text);
// Terminal endpoint: trimmed session id, explicit flag, "default", size defaults and caps.
void normalizeTerminalAuth(wsAuthFrame& f);
// RPC endpoint: only an empty session id becomes "default".
void normalizeRPCAuth(wsAuthFrame& f);

std::optional<wsLease> decodeWSLease(std::string_view text);

// Checks the frame against the lease file and deletes a single-use lease that admits it.
// All checks of the process run one at a time. nowUnix overrides the clock (tests).
status consumeWebSocketLease(const std::string& path, const wsAuthFrame& frame,
                             std::optional<int64_t> nowUnix = std::nullopt);

// The close reason a failed lease check gets.
std::string leaseCloseReason(const error& e);

// Fits a text into a close reason: at most 123 bytes, cut on a UTF-8 boundary.
std::string truncateWebSocketCloseReason(std::string_view text);

}  // namespace yorbe
