// Kept apart from the listener: <linux/tcp.h>, which names tcpi_bytes_acked,
// does not mix with the C library's <netinet/tcp.h> that Asio includes.
#include "server/http/tcp_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace server {

namespace {
constexpr int kTcpLevel = 6;  // IPPROTO_TCP, whose header (<netinet/in.h>) does not mix with <linux/tcp.h> either
}  // namespace

std::optional<std::uint64_t> BytesAcked(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, kTcpLevel, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> BytesQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace server
