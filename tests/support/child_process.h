// Child processes of the tests: a one-shot run of a program that collects its output and exit
// status (RunChild), the server binary running while a test talks to it and reads its console
// lines as they appear (ServerProcess), and that on a free loopback port of its own
// (ChildServer).
//
// A child's standard output is drained by a reader thread (an undrained pipe would stall the
// server's console writes); its standard error stays the test's own, so that a sanitizer
// report of the child shows up in the test log.
//
// Not thread-safe: one test thread drives each object (the output may be read from any).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_port.h"

namespace testing_support {

using namespace std::chrono_literals;

struct ChildResult {
  std::string output;                // Everything the child wrote to standard output, in order.
  int exit_code = -1;                // The exit status, or -1 when the child was ended by a signal.
  long peak_resident_kilobytes = 0;  // The most memory the child held resident at once.
};

// Runs `program` with `args` in `working_directory` and waits for it to end.
// Standard output is read through a pipe; standard error is left to the test's
// own.
inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_directory) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a multithreaded parent.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::dup2(pipe_fds[1], STDOUT_FILENO) < 0 || ::chdir(working_directory.c_str()) != 0) {
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  ChildResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t read = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(read));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.peak_resident_kilobytes = usage.ru_maxrss;
  return result;
}

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;              // After the program name.
    std::optional<rlim_t> max_files;            // The child's descriptor limit, when set.
    std::string working_directory;              // The child's, when set.
    std::vector<std::string> environment = {};  // "NAME=value" entries added to the test's own.
  };

  // Starts `program` with `options`; the output is collected from now on.
  ServerProcess(const std::string& program, const Options& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    for (const std::string& entry : options.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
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
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    output_fd_ = fds[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  ~ServerProcess() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      WaitForExit();
    }
    if (reader_.joinable()) reader_.join();
    ::close(output_fd_);
  }

  pid_t pid() const { return pid_; }

  // Everything the child has printed so far, as complete lines.
  std::string Output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text.append(line).push_back('\n');
    return text;
  }

  // Waits until the output holds `text` (true), or `timeout` passes or the child's output ends
  // without it (false).
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    bool found = false;
    changed_.wait_for(lock, timeout, [&] {
      std::string all;
      for (const std::string& line : lines_) all.append(line).push_back('\n');
      found = all.find(text) != std::string::npos;
      return found || closed_;
    });
    return found;
  }

  // Whether the child's output has ended (it exited, or closed standard output).
  bool OutputEnded() {
    std::lock_guard lock(mutex_);
    return closed_;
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

  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int WaitForExit() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    return Reaped(status);
  }

  // The same within `timeout`; nothing when the child is still running then.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) return Reaped(status);
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  int Reaped(int status) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
  }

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
  std::vector<std::string> lines_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
  std::optional<int> exit_code_;
};

// The server binary on a free loopback port ("--port <port>" before `args`), started again on
// a fresh port when its child could not listen because another process took the port in
// between.
class ChildServer {
 public:
  // When `descriptor_limit` is set, the child's RLIMIT_NOFILE (soft and hard) is lowered to it;
  // `environment` is added to the child's environment as for ServerProcess.
  ChildServer(const std::string& program, const std::string& directory,
              const std::vector<std::string>& args,
              std::optional<rlim_t> descriptor_limit = std::nullopt,
              std::vector<std::string> environment = {})
      : program_(program),
        directory_(directory),
        args_(args),
        limit_(descriptor_limit),
        environment_(std::move(environment)) {
    Launch(FreeLoopbackPort());
  }

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

  // Everything the server has printed so far.
  std::string Output() { return process_->Output(); }

  // Waits until the output holds `text` (true) or the timeout passes or the child ends (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return process_->WaitForText(text, timeout);
  }

  // Waits until the server listens on its own port, starting it again on a fresh port (a few
  // times) when it ended first.
  bool WaitUntilListening() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (process_->WaitForLine(ListeningLine("127.0.0.1", port_), 30s) >= 0) return true;
      if (!process_->OutputEnded()) return false;
      Launch(FreeLoopbackPort());
    }
    return false;
  }

  void Signal(int signal_number) { process_->Signal(signal_number); }

  // The exit code, or 128 + signal when a signal ended it, or nothing when the child has not
  // ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s) {
    return process_->WaitForExit(timeout);
  }

  long ResidentKilobytes() const { return process_->ResidentKilobytes(); }

 private:
  void Launch(int port) {
    port_ = port;
    ServerProcess::Options options;
    options.args = {"--port", std::to_string(port_)};
    options.args.insert(options.args.end(), args_.begin(), args_.end());
    options.max_files = limit_;
    options.working_directory = directory_;
    options.environment = environment_;
    process_.reset();
    process_ = std::make_unique<ServerProcess>(program_, options);
  }

  std::string program_;
  std::string directory_;
  std::vector<std::string> args_;
  std::optional<rlim_t> limit_;
  std::vector<std::string> environment_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace testing_support
