// Runs a program as a child process and collects its standard output and exit
// status, for tests of the built server binary as a whole process.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

struct ChildResult {
  std::string output;  // Everything the child wrote to standard output, in order.
  int exit_code = -1;  // The exit status, or -1 when the child was ended by a signal.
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
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
