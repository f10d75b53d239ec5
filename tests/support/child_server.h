// The built server binary run as a child process on a free loopback port, for tests of the
// whole process: start it, wait for its console lines, signal it, collect its exit status.
//
// The child's standard output goes to a file in the test's directory (a pipe that nobody drains
// would stall the server's console writes); its standard error stays the test's own, so that a
// sanitizer report of the child shows up in the test log.
//
// Not thread-safe: one test thread drives one ChildServer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "test_files.h"

namespace testing_support {

class ChildServer {
 public:
  // Starts `program` in `directory` with "--port <free port>" followed by `args`. When
  // `descriptor_limit` is set, the child's RLIMIT_NOFILE (soft and hard) is lowered to it.
  ChildServer(const std::string& program, const std::string& directory,
              const std::vector<std::string>& args,
              std::optional<rlim_t> descriptor_limit = std::nullopt)
      : program_(program),
        directory_(directory),
        args_(args),
        descriptor_limit_(descriptor_limit),
        output_path_(directory + "/server_output.txt") {
    Launch(testing_support::FreeLoopbackPort());
  }

  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Everything the server has printed so far.
  std::string Output() const { return ReadFileBytes(output_path_); }

  // Waits until the output holds `text` (true) or the timeout passes or the child ends (false).
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      if (pid_ > 0 && ExitedWithoutReaping()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until the server listens on its own port. A child that ended first (another process
  // took the port in between) is started again on a fresh port, a few times.
  bool WaitUntilListening() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (WaitForOutput(testing_support::ListeningLine("127.0.0.1", port_))) return true;
      if (pid_ <= 0 || !ExitedWithoutReaping()) return false;
      Wait();
      Launch(testing_support::FreeLoopbackPort());
    }
    return false;
  }

  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Waits for the child to end. Returns its exit code, or 128 + signal when a signal ended it,
  // or nothing when it has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (pid_ <= 0) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return exit_status_;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The child's resident set size in kB, from /proc (0 when it cannot be read).
  long ResidentKilobytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  bool ExitedWithoutReaping() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  void Launch(int port) {
    port_ = port;
    std::vector<std::string> all = {program_, "--port", std::to_string(port_)};
    all.insert(all.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int output = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) throw std::runtime_error("cannot create the output file");
    exit_status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      if (descriptor_limit_) {
        const rlimit limit{*descriptor_limit_, *descriptor_limit_};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (::dup2(output, STDOUT_FILENO) < 0 || ::chdir(directory_.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output);
  }

  std::string program_;
  std::string directory_;
  std::vector<std::string> args_;
  std::optional<rlim_t> descriptor_limit_;
  std::string output_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace testing_support
