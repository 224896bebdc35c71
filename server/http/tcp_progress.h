// How far a reply has reached the client, from the kernel's counts.
#pragma once

#include <cstdint>
#include <optional>

namespace server {

// The bytes of this TCP connection the client has acknowledged so far
// (TCP_INFO's tcpi_bytes_acked); nothing for a socket that is not TCP or a
// kernel that does not count them.
std::optional<std::uint64_t> BytesAcked(int fd);

// The bytes written to the socket fd that its peer has not yet taken
// (SIOCOUTQ); nothing when the kernel cannot say.
std::optional<std::uint64_t> BytesQueued(int fd);

}  // namespace server
