/*
 * Decides whether the HTTP server may listen on an address: with authentication on every address
 * passes, otherwise the host must be loopback. A literal address is judged by its bits alone, and
 * any other text goes to the resolver, where one IPv4 or IPv6 result outside loopback is enough to
 * refuse the name.
 */
#include "app/http/listen_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "common/printf.h"

namespace dm {
namespace {

bool IsLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return IsLoopbackV4(v4);
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  const std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return IsLoopbackV4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IsLoopbackV6(v6);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0) return false;
  // Stops a lookup without IPv4 or IPv6 results from passing, since all_loopback starts out true.
  bool any = false;
  bool all_loopback = true;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      any = true;
      all_loopback &= IsLoopbackV4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      any = true;
      all_loopback &= IsLoopbackV6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  freeaddrinfo(found);
  return any && all_loopback;
}

Status CheckListenPolicy(std::string_view configured, const ListenAddr& addr, bool auth_enabled) {
  if (auth_enabled || IsLoopbackHost(addr.host)) return OkStatus();
  return Errorf(
      "refusing to serve HTTP on %s without authentication: it is not a loopback address "
      "(listen on 127.0.0.1 or ::1, or set auth.enabled)",
      configured);
}

}  // namespace dm
