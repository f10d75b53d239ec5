// The server binary run as a child process that tests talk to over loopback TCP while it
// runs, reading its console lines as they appear.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"

namespace testing_support {

using namespace std::chrono_literals;

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;    // After the program name.
    std::optional<rlim_t> max_files;  // The child's descriptor limit, when set.
    std::string working_directory;    // The child's, when set.
  };

  // Starts `program` with `options`; the output is collected from now on.
  ServerProcess(const std::string& program, const Options& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    rlimit limit{};
    if (options.max_files) limit.rlim_cur = limit.rlim_max = *options.max_files;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(fds[1], STDOUT_FILENO);
      if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
        ::_exit(126);
      }
      if (options.max_files) ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    output_fd_ = fds[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  ~ServerProcess() {
    if (!exit_code_ && !exited_) {
      ::kill(pid_, SIGKILL);
      WaitForExit();
    }
    if (reader_.joinable()) reader_.join();
    ::close(output_fd_);
  }

  pid_t pid() const { return pid_; }

  // Waits until the output holds a line equal to `line` (counting from line `from` on);
  // returns its index, or -1 after `timeout`.
  int WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s,
                  std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i] == line) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // Waits until a line beginning with `prefix` appears; returns the line or nothing.
  std::optional<std::string> WaitForLineStarting(const std::string& prefix,
                                                 std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        if (line.rfind(prefix, 0) == 0) {
          found = line;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // Every complete line so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines so far that mention `text`, in order.
  std::vector<std::string> LinesMentioning(const std::string& text) {
    std::vector<std::string> result;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) result.push_back(line);
    }
    return result;
  }

  void Signal(int signal_number) { ::kill(pid_, signal_number); }

  // Waits for the child to end; its exit status, or -1 when a signal ended it.
  int WaitForExit() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_code_;
  }

 private:
  void ReadOutput() {
    char buffer[4096];
    std::string partial;
    while (true) {
      const ssize_t count = ::read(output_fd_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (count <= 0) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      partial.append(buffer, static_cast<std::size_t>(count));
      std::size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  bool exited_ = false;
  std::optional<int> exit_code_;
};

// A blocking loopback TCP client with deadlines on every read.
class TestClient {
 public:
  explicit TestClient(int port, const char* address = "127.0.0.1") {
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
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { Close(); }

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

  // Sends all of `bytes`; false when the connection refused them.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }

  // Reads exactly `size` bytes, or what arrived before the peer closed or `timeout` passed.
  std::string Read(std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.size() < size) {
      if (!WaitReadable(deadline)) break;
      char buffer[65536];
      const std::size_t want = std::min(sizeof buffer, size - data.size());
      const ssize_t count = ::recv(fd_, buffer, want, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      data.append(buffer, static_cast<std::size_t>(count));
    }
    return data;
  }

  // True when the server has closed the connection (end of data or a reset) within
  // `timeout`, with nothing more to read before it; unread bytes go to `extra`.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s, std::string* extra = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (WaitReadable(deadline)) {
      char buffer[4096];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return true;
      if (extra != nullptr) extra->append(buffer, static_cast<std::size_t>(count));
    }
    return false;
  }

  // Waits until the server has read every byte sent so far on this IPv4 connection: the bytes
  // are acknowledged (they reached the server's socket) and that socket holds none unread (its
  // receive queue in /proc/net/tcp). False after `timeout`.
  bool WaitUntilServerHasRead(std::chrono::milliseconds timeout = 10s) const {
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
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // True when something arrives (or the peer closes) within `timeout`.
  bool WaitUntilReadable(std::chrono::milliseconds timeout = 10s) {
    return WaitReadable(std::chrono::steady_clock::now() + timeout);
  }

  // True when nothing arrives within `wait`.
  bool Silent(std::chrono::milliseconds wait) {
    return !WaitReadable(std::chrono::steady_clock::now() + wait);
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    const linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poll_fd{fd_, POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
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

  int fd_ = -1;
};

}  // namespace testing_support
