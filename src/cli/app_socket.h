// The connection to the app's control socket: address discovery, unix and TCP
// connections, the relay's challenge authentication, and the two exchanges (v1: one
// command line and a free-form text reply; v2: one JSON request and one JSON
// response). Every exchange opens its own connection and closes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"

namespace yorbe {

// Returns a freshly read socket address. Only present when the address came from
// the address file; it reads that same file again.
using addrRefresher = std::function<std::string()>;

// Error codes that callers can tell apart (error::code).
inline constexpr int kErrTimeout = -2;  // a deadline passed ("i/o timeout")
inline constexpr int kErrEOF = -3;      // the peer closed ("EOF")
inline constexpr int kErrTooLong = -5;  // a reply line above kMaxReplyLine

// The longest reply line read from the app (real replies are far smaller).
inline constexpr size_t kMaxReplyLine = size_t{64} << 20;

// True when addr names a TCP endpoint: it has a colon and does not start with '/'.
bool isTCPAddress(std::string_view addr);

// The user's home directory: HOME, else the password file entry of the real user id;
// empty when neither gives one.
std::string homeDirectory();

// Trimmed content of ~/.yorbe/socket_addr, or "" when missing or unreadable.
std::string readSocketAddrFile();

struct relayAuthState {
  std::string RelayID;     // "relay_id"
  std::string RelayToken;  // "relay_token", the shared key in hexadecimal
};

// Credentials from ~/.yorbe/relay/<port>.auth for a TCP address.
std::optional<relayAuthState> readRelayAuthFile(std::string_view addr);
// YORBE_RELAY_ID and YORBE_RELAY_TOKEN when both are set, else the file.
std::optional<relayAuthState> currentRelayAuth(std::string_view addr);

// One connection with Go-like deadlines: an absolute time after which reads and
// writes fail with kErrTimeout.
class appConn {
 public:
  using clock = std::chrono::steady_clock;

  appConn() = default;
  explicit appConn(uniqueFd fd) : fd_(std::move(fd)) {}
  appConn(appConn&&) = default;
  appConn& operator=(appConn&&) = default;

  int fd() const { return fd_.get(); }
  void setDeadline(std::optional<clock::time_point> d) { deadline_ = d; }

  struct lineResult {
    std::string bytes;  // up to and including the newline, or what arrived before the error
    std::optional<error> err;
  };
  // Reads up to and including the next newline.
  lineResult readLine();
  status writeAll(std::string_view data);
  void close() { fd_.reset(); }

 private:
  // Fills the buffer with at least one more byte, or fails.
  status fill();

  uniqueFd fd_;
  std::optional<clock::time_point> deadline_;
  std::string buf_;
  size_t begin_ = 0;
};

// Splits "host:port" ("[v6]:port" too). Fails on a malformed address.
result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// Connects to a TCP address within 2 seconds, with no-delay on.
result<appConn> dialTCP(std::string_view addr);
// Connects to the address (unix path or TCP), retrying a refused TCP connection once
// against a re-read address, then authenticates with the relay when credentials exist.
result<appConn> dialSocket(std::string_view addr, const addrRefresher& refresh);

// True when the error's text says the connection was refused.
bool isConnectionRefused(const error& err);

status authenticateRelayConn(appConn& conn, const relayAuthState& auth);
std::array<unsigned char, 32> computeRelayMAC(std::string_view key, std::string_view relayID, std::string_view nonce,
                                              long long version);

// v1: sends one command line, returns the reply with trailing newlines removed.
result<std::string> socketRoundTrip(std::string_view addr, std::string_view line, const addrRefresher& refresh);
// v2: sends one request, returns the result as compact JSON text (or the raw line
// when the answer is not a JSON object). params may be null for an empty object.
result<std::string> socketRoundTripV2(std::string_view addr, std::string_view method, const json::object* params,
                                      const addrRefresher& refresh);

// Turns every number in v into a double, as results are read.
void numbersToDouble(json::value& v);

// One v2 request per call, each on a new connection.
struct rpcContext {
  std::string socketPath;
  addrRefresher refreshAddr;

  // The result as an object; no object (and no error) when the result is another
  // kind of JSON. Numbers come back as doubles.
  result<std::optional<json::object>> call(std::string_view method, const json::object& params) const;
};

}  // namespace yorbe
