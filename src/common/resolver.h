// Host-name resolution that works inside a static executable: the hosts file first,
// then DNS through the servers of /etc/resolv.conf (c-ares). glibc's NSS is never
// involved, so the result does not depend on shared modules of the host.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace yorbe {

struct ipAddress {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  uint32_t scopeID = 0;  // IPv6 zone index, 0 when none

  // Socket address for this IP and port.
  socklen_t toSockaddr(uint16_t port, sockaddr_storage& out) const;
  // "127.0.0.1" or "::1" (with "%zone" when scoped).
  std::string text() const;
  bool operator==(const ipAddress& o) const;
};

// Parses an IPv4 or IPv6 literal (IPv6 may carry a "%zone" suffix).
std::optional<ipAddress> parseIPLiteral(std::string_view s);

struct resolverOptions {
  std::string hostsPath;   // empty: the process-wide path (normally /etc/hosts)
  std::string dnsServers;  // empty: the servers of /etc/resolv.conf; else "ip:port,..." for tests
};

// The hosts file used when resolverOptions leaves it empty. Tests point it at their own file.
void setDefaultHostsPath(std::string path);
std::string defaultHostsPath();

// Entries of a hosts file for name (case-insensitive, a trailing dot ignored), in file order.
std::vector<ipAddress> lookupHostsFile(const std::string& path, std::string_view name);

// Resolves host to its addresses: an IP literal as is, then the hosts file, then
// "localhost" names to the loopback addresses, then DNS. Gives up at the deadline
// with "lookup <host>: i/o timeout".
result<std::vector<ipAddress>> lookupHost(std::string_view host, std::chrono::steady_clock::time_point deadline,
                                          const resolverOptions& opts = {});

}  // namespace yorbe
