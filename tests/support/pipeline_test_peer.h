// Loopback peers for the load-test client's tests: a scripted peer on the far
// end of one connection, a small line server that answers every command
// line with one reply line, and a server that runs a script of its own on every
// connection, for servers that misbehave.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

  // Wakes a thread blocked in accept; the socket is closed by the destructor.
  void Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that is bound but not listening, so a connection to it is
// refused, and nobody else can take it while the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One connection: an asio client socket (the side under test) and the peer's
// plain blocking socket, which the test drives from its own thread.
class ScriptedConnection {
 public:
  ScriptedConnection() : client_(io_context_) {
    client_.connect({asio::ip::address_v4::loopback(), listener_.port()});
    client_fd_ = client_.native_handle();
    peer_ = ::accept(listener_.fd(), nullptr, nullptr);
    const int on = 1;
    ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~ScriptedConnection() {
    if (peer_ >= 0) ::close(peer_);
  }

  asio::io_context& io_context() { return io_context_; }
  asio::ip::tcp::socket& client() { return client_; }

  // Runs `operation` on the calling thread until it completes and returns its
  // result.
  template <typename T>
  T Run(asio::awaitable<T> operation) {
    std::future<T> result = asio::co_spawn(io_context_, std::move(operation), asio::use_future);
    io_context_.restart();
    io_context_.run();
    return result.get();
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Waits until everything sent so far has reached the client's socket (the
  // client's stack has acknowledged it), and, unless `until_read` is false,
  // until the client has read it.
  void WaitUntilDelivered(bool until_read = true) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      int unacknowledged = 0;
      int unread = 0;
      ::ioctl(peer_, SIOCOUTQ, &unacknowledged);
      ::ioctl(client_fd(), FIONREAD, &unread);
      if (unacknowledged == 0 && (!until_read || unread == 0)) return;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "sent bytes not delivered within 30 s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Bytes waiting in the client's socket.
  int ClientUnread() const {
    int unread = 0;
    ::ioctl(client_fd(), FIONREAD, &unread);
    return unread;
  }

  // Reads what the client sent until it closes its side.
  std::string ReceiveUntilClosed() {
    std::string received;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads what the client sent up to and including the first "\r\n".
  std::string ReceiveLine() {
    std::string received;
    char c = 0;
    while (!received.ends_with("\r\n") && ::recv(peer_, &c, 1, 0) == 1) received.push_back(c);
    return received;
  }

  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

  // Closes the peer with a reset instead of an orderly end.
  void ResetPeer() {
    const linger abortive{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ClosePeer();
  }

 private:
  int client_fd() const { return client_fd_; }

  Listener listener_;
  asio::io_context io_context_;
  asio::ip::tcp::socket client_;
  int client_fd_ = -1;
  int peer_ = -1;
};

// The server's side of one LineServer connection, which delivers reply lines so that no
// line is divided between two reads of the client. The client counts the lines of each
// read by itself, so a line that TCP ends a read inside counts twice, and the counts that
// a test expects would vary with the timing. Whole lines therefore go in pieces small
// enough to travel as one segment, each once the client, found among this process's
// descriptors, has read everything sent before it. Until then the server neither sends
// nor reads, as a blocking write into full buffers would make it.
class ClientEnd {
 public:
  explicit ClientEnd(int fd) : fd_(fd) {
    socklen_t length = sizeof address_;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      address_ = {};
    }
  }

  // Sends `replies`, whole lines, or as many of them as the connection takes before it
  // fails or the client goes.
  void DeliverWhole(std::string_view replies) {
    while (!replies.empty()) {
      std::size_t piece = replies.size();
      if (piece > kPieceLimit) {
        const std::size_t last_end = replies.rfind("\r\n", kPieceLimit - 2);
        const std::size_t first_end = replies.find("\r\n");
        const std::size_t end = last_end != std::string_view::npos ? last_end : first_end;
        piece = end == std::string_view::npos ? replies.size() : end + 2;
      }
      if (!WaitUntilEverythingIsRead() || !SendAll(replies.substr(0, piece))) return;
      sent_anything_ = true;
      replies.remove_prefix(piece);
    }
  }

 private:
  // Well below one segment and below the send buffer, which is empty when a piece goes,
  // so that the piece is never cut in two.
  static constexpr std::size_t kPieceLimit = 4000;

  bool SendAll(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Whether `fd` is the client's socket: its local address is the far end of ours.
  bool IsClient(int fd) const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.sin_family == AF_INET && local.sin_port == address_.sin_port &&
           local.sin_addr.s_addr == address_.sin_addr.s_addr;
  }

  int FindClient() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
      int fd = -1;
      const std::string name = entry.path().filename().string();
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
      if (fd != fd_ && IsClient(fd)) return fd;
    }
    return -1;
  }

  // Polls, since nothing signals that the far end has read: true once every byte sent
  // has been acknowledged, so that it lies in the client's socket, and the client has read
  // it all.
  bool WaitUntilEverythingIsRead() {
    if (!sent_anything_) return true;
    if (client_fd_ < 0) client_fd_ = FindClient();
    if (client_fd_ < 0) return true;  // a client in another process: send as it comes
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (IsClient(client_fd_)) {
      int unacknowledged = 0;
      int unread = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 ||
          ::ioctl(client_fd_, FIONREAD, &unread) != 0) {
        return false;
      }
      if (unacknowledged == 0 && unread == 0) return true;
      if (unread == 0) {
        // The client has read what came and may hold back its acknowledgement for tens
        // of milliseconds: have it sent now.
        const int on = 1;
        ::setsockopt(client_fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the client left replies unread for 60 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;  // the client has closed its socket
  }

  const int fd_;
  sockaddr_in address_{};
  int client_fd_ = -1;
  bool sent_anything_ = false;
};

// A line server on a free loopback port: a thread per connection, answering
// every complete command line with one "+OK" reply line as soon as the read
// that completed it is handled, delivered as ClientEnd tells (so a client that
// does not read while it writes stalls it). A server password makes it answer "AUTH
// <password>" with "+OK" and any other AUTH with an error. Records every line
// it received, per connection.
class LineServer {
 public:
  explicit LineServer(std::string password = "") : password_(std::move(password)) {
    acceptor_ = std::jthread([this, fd = listener_.fd()] { AcceptLoop(fd); });
  }
  ~LineServer() {
    listener_.Shutdown();
    acceptor_.join();
    // Join outside the lock: a connection thread takes it once more on its way out.
    std::vector<std::jthread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    connections.clear();
  }

  std::uint16_t port() const { return listener_.port(); }

  // The lines of every connection, in the order of acceptance, once `connections` of them
  // have ended. A client may close before the server has even accepted it, so a test that
  // counts connections waits for them here rather than after its run alone.
  std::vector<std::vector<std::string>> Lines(std::size_t connections) {
    std::unique_lock lock(mutex_);
    if (!ended_changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return ended_ >= connections; })) {
      ADD_FAILURE() << ended_ << " of " << connections << " connections ended within 60 s";
    }
    return lines_;
  }

 private:
  void AcceptLoop(int listen_fd) {
    while (true) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      // Small fixed socket buffers, as the server sets them, so that a request
      // the server does not read soon stalls the client's writes.
      const int size = 20480;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      std::lock_guard lock(mutex_);
      const std::size_t index = lines_.size();
      lines_.emplace_back();
      connections_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, std::size_t index) {
    // Replies leave in small pieces, each as soon as it is written.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ClientEnd client(fd);
    std::string pending;
    char chunk[65536];
    while (true) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::string replies;
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        const std::string line = pending.substr(start, end - start);
        replies += Reply(line);
        std::lock_guard lock(mutex_);
        lines_[index].push_back(line);
      }
      pending.erase(0, start);
      client.DeliverWhole(replies);
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++ended_;
    ended_changed_.notify_all();
  }

  std::string Reply(std::string_view line) const {
    if (!line.starts_with("AUTH ")) return "+OK\r\n";
    if (password_.empty()) return "-ERR this server does not require authentication\r\n";
    return line.substr(5) == password_ ? "+OK\r\n" : "-ERR invalid password\r\n";
  }

  const std::string password_;
  Listener listener_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> lines_;  // guarded by mutex_
  std::vector<std::jthread> connections_;        // guarded by mutex_
  std::size_t ended_ = 0;                        // guarded by mutex_
  std::condition_variable ended_changed_;
  std::jthread acceptor_;
};

// A server on a free loopback port that runs `script` on a thread of its own for
// every connection it accepts, given the connection's descriptor. The
// descriptor is closed when the script returns, with a reset when the script
// has set SO_LINGER to zero. Shutdown (the destructor calls it) ends the
// listener and every connection, so that each blocked call of a script returns;
// a script returns once a call on its descriptor fails or reads nothing.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    acceptor_ = std::jthread([this, fd = listener_.fd()] { AcceptLoop(fd); });
  }
  ~ScriptedServer() { Shutdown(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  void Shutdown() {
    listener_.Shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> connections;
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    connections.clear();  // joins, outside the lock that each thread takes on its way out
  }

 private:
  void AcceptLoop(int listen_fd) {
    while (true) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] {
        script_(fd);
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  const Script script_;
  Listener listener_;
  std::mutex mutex_;
  std::set<int> open_;                     // guarded by mutex_
  std::vector<std::jthread> connections_;  // guarded by mutex_
  std::jthread acceptor_;
};

// Helpers for the scripts of a ScriptedServer, on the server's side of a connection.

// The next line up to and including "\r\n", or what came before the end.
inline std::string ReceiveLineFrom(int fd) {
  std::string line;
  char c = 0;
  while (!line.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) line.push_back(c);
  return line;
}

inline void SendTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Answers every line with "+OK\r\n" up to and including the line `last`
// (without its "\r\n"); false when the connection ended before it.
inline bool AnswerLinesThrough(int fd, std::string_view last) {
  while (true) {
    const std::string line = ReceiveLineFrom(fd);
    if (!line.ends_with("\r\n")) return false;
    SendTo(fd, "+OK\r\n");
    if (std::string_view(line).substr(0, line.size() - 2) == last) return true;
  }
}

// Waits, reading nothing, until the client has closed or the server shuts
// down.
inline void WaitForHangUp(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  while (::poll(&entry, 1, -1) == 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
  }
}

// Makes the close that follows the script's return a reset.
inline void ResetOnClose(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace testing_support
