// The blocking loopback TCP client of the tests, for the server as a child process and for
// connections served inside the test process: send bytes, read a byte count, a line or up to an
// expected ending, see the connection end, close it in order or with a reset. Every read has a
// deadline, so that a test never hangs.
//
// Not thread-safe: one WireClient belongs to one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class WireClient {
 public:
  WireClient() = default;
  // Connects at once; connected() tells whether that worked.
  explicit WireClient(int port, const char* address = "127.0.0.1") { Connect(port, address); }
  ~WireClient() { Close(); }
  WireClient(WireClient&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  WireClient& operator=(WireClient&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      pending_ = std::move(other.pending_);
      other.fd_ = -1;
    }
    return *this;
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // Connects to `address` (numeric IPv4 or IPv6) and `port`; returns false (and stays closed)
  // when that fails.
  bool Connect(int port, const char* address = "127.0.0.1") {
    Close();
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':') != nullptr) {
      family = AF_INET6;
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      Close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // The server's name for this connection: "127.0.0.1:<local port>" or "[::1]:<port>".
  std::string ClientId() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // Sends every byte; false when the connection fails.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads `size` bytes, or what arrived before the peer closed or `timeout` passed.
  std::string Read(std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < size && ReadSome(deadline)) {
    }
    std::string head = pending_.substr(0, size);
    pending_.erase(0, head.size());
    return head;
  }

  // Reads until the received bytes end with `ending` and returns them (the ending included),
  // or nothing when the peer closes, fails or the deadline passes first.
  std::optional<std::string> ReadUntilEnding(
      std::string_view ending, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pending_.size() >= ending.size() &&
          std::string_view(pending_).substr(pending_.size() - ending.size()) == ending) {
        std::string all;
        all.swap(pending_);
        return all;
      }
      if (!ReadSome(deadline)) return std::nullopt;
    }
  }

  // Reads exactly `count` bytes, or nothing on close, failure or deadline.
  std::optional<std::string> ReadExactly(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < count) {
      if (!ReadSome(deadline)) return std::nullopt;
    }
    std::string head = pending_.substr(0, count);
    pending_.erase(0, count);
    return head;
  }

  // Reads one reply line ("...\r\n").
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return line;
      }
      if (!ReadSome(deadline)) return std::nullopt;
    }
  }

  // Sends `line` + "\r\n" and reads a one-line reply.
  std::optional<std::string> Command(std::string_view line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string bytes(line);
    bytes.append("\r\n");
    if (!Send(bytes)) return std::nullopt;
    return ReadLine(timeout);
  }

  // True when the peer has closed the connection (a read returns end of data or an error)
  // within the timeout; bytes not read before go to `extra` when given, else are discarded.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::string* extra = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (extra != nullptr) extra->append(pending_);
    pending_.clear();
    char buffer[65536];
    for (;;) {
      const ssize_t got = ReceiveBefore(deadline, buffer, sizeof buffer);
      if (got == kTimedOut) return false;
      if (got <= 0) return true;
      if (extra != nullptr) extra->append(buffer, static_cast<std::size_t>(got));
    }
  }

  // True when nothing (more) arrives within `wait`.
  bool Silent(std::chrono::milliseconds wait) {
    return pending_.empty() && !Readable(std::chrono::steady_clock::now() + wait);
  }

  // True when something arrives (or the peer closes) within `timeout`.
  bool WaitUntilReadable(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return !pending_.empty() || Readable(std::chrono::steady_clock::now() + timeout);
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    const linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  // Ends this side's sending; the connection stays open for reading.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the server has read every byte sent so far on this IPv4 connection: the bytes
  // are acknowledged (they reached the server's socket) and that socket holds none unread (its
  // receive queue in /proc/net/tcp). False after `timeout`.
  bool WaitUntilServerHasRead(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof peer;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
    // The server's end: its address first, ours second, as the kernel prints them.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr,
                  ntohs(peer.sin_port), local.sin_addr.s_addr, ntohs(local.sin_port));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int unacknowledged = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
          ServerUnreadBytes(wanted) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  static int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(left.count());
  }

  // Whether the socket becomes readable (or ends) before `deadline`.
  bool Readable(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const int wait = RemainingMilliseconds(deadline);
      if (wait <= 0) return false;
      pollfd poll_fd{fd_, POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  // The receive queue of the socket whose "local remote" addresses are `addresses` in
  // /proc/net/tcp, or -1 when there is no such socket.
  static long ServerUnreadBytes(const char* addresses) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      const std::size_t at = line.find(addresses);
      if (at == std::string::npos) continue;
      // "<local> <remote> <state> <tx_queue>:<rx_queue> ..."
      std::istringstream fields(line.substr(at + std::strlen(addresses)));
      std::string state;
      std::string queues;
      fields >> state >> queues;
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos) return -1;
      return std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
  }

  // What ReceiveBefore returns when the deadline passes (or the wait fails) before a read.
  static constexpr ssize_t kTimedOut = -2;

  // One recv once the socket is readable: its result, or kTimedOut.
  ssize_t ReceiveBefore(std::chrono::steady_clock::time_point deadline, char* buffer,
                        std::size_t size) {
    for (;;) {
      const int wait = RemainingMilliseconds(deadline);
      if (wait <= 0) return kTimedOut;
      pollfd poll_fd{fd_, POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return kTimedOut;
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  // Appends what one read brings; false on close, failure or deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    char buffer[65536];
    const ssize_t got = ReceiveBefore(deadline, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace testing_support
