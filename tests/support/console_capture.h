// Captures what the code under test writes to standard output (file descriptor 1, where every
// console line of the system goes), for in-process tests of console output.
//
// Not thread-safe: one capture at a time, driven by one test thread; the code under test may
// write from any thread meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    if (file != nullptr) {
      capture_fd_ = ::dup(::fileno(file));
      std::fclose(file);
    }
    saved_fd_ = ::dup(STDOUT_FILENO);
    if (capture_fd_ < 0 || saved_fd_ < 0 || ::dup2(capture_fd_, STDOUT_FILENO) < 0) {
      throw std::runtime_error("cannot redirect standard output");
    }
  }
  ~ConsoleCapture() {
    Stop();
    ::close(capture_fd_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Ends the capture (standard output goes where it went before); what was captured stays
  // readable.
  void Stop() {
    if (saved_fd_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    saved_fd_ = -1;
  }

  // Ends the capture and returns everything written since it began.
  std::string Finish() {
    Stop();
    return Captured();
  }

  // Every line written so far; the capture goes on.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Captured());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string Captured() const {
    if (saved_fd_ >= 0) std::fflush(stdout);
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(capture_fd_, buffer, sizeof buffer, offset);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return text;
  }

  int capture_fd_ = -1;
  int saved_fd_ = -1;
};

}  // namespace testing_support
