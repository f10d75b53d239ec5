// A blocking loopback TCP client for process-level tests: send bytes, read until an expected
// ending or byte count, with a deadline on every read so that a test never hangs.
//
// Not thread-safe: one WireClient belongs to one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class WireClient {
 public:
  WireClient() = default;
  explicit WireClient(int port) { Connect(port); }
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

  // Connects to 127.0.0.1:`port`; returns false (and stays closed) when that fails.
  bool Connect(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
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
  // within the timeout; bytes that arrive meanwhile are discarded.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ReceiveBefore(deadline, buffer, sizeof buffer);
      if (got == kTimedOut) return false;
      if (got <= 0) return true;
    }
  }

 private:
  static int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(left.count());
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
