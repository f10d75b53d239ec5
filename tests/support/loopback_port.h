// Loopback ports for tests that start the server binary: a port that was free a moment ago,
// and the one way to start on such a port, trying again on a fresh port when another process
// took it in between (many tests start servers at once under a parallel ctest).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

// A loopback port that was free a moment ago (bound to port 0, then released).
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

// A loopback port held bound but not listening for the object's lifetime: a connection to it
// is refused, and no other process can start listening on it meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingLoopbackPort() { ::close(fd_); }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The console line of a server that listens on `address` and `port`.
inline std::string ListeningLine(const std::string& address, int port) {
  return "Server is listening on " + address + ", port " + std::to_string(port);
}

// Calls `start(port)` with fresh free ports until it returns true (what it started printed its
// own listening line), at most `attempts` times; the port that worked, or nothing.
template <typename Start>
std::optional<int> StartOnAFreePort(Start&& start, int attempts = 5) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int port = FreeLoopbackPort();
    if (start(port)) return port;
  }
  return std::nullopt;
}

}  // namespace testing_support
