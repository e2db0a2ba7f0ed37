#pragma once
// Child processes of the editor plugin: the editor runtime under Bun, the
// user's login shell and the product's command-line tool. Started with
// posix_spawn; the child gets only its three standard streams (every other
// descriptor is closed in it), a default signal mask and default SIGPIPE.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kiv {

namespace fs = std::filesystem;

enum class Stdio { Inherit, Null, Pipe };

// A process description, not yet started.
struct Command {
  fs::path program;
  std::vector<std::string> args;            // without the program itself
  std::optional<fs::path> cwd;              // none: the application's own
  std::map<std::string, std::string> env;   // set on top of the application's own environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

class Process {
 public:
  // Starts the process; the error is the operating system's text.
  static core::Result<std::unique_ptr<Process>> start(const Command& command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The application's ends of the pipes (-1 when not a pipe or closed).
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Hands a pipe end over to the caller, who then closes it.
  int take_stdout();
  int take_stderr();
  void close_stdin();
  void close_pipes();

  void signal(int signo);
  // Without blocking: the status when the process has ended.
  std::optional<ExitStatus> try_wait();
  // Blocks until the process ends; the error is the operating system's text.
  core::Result<ExitStatus> wait();
  // Blocks until the process ends or `deadline` passes (then nullopt).
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Reads a descriptor to its end (or a read error) and closes it.
std::string read_all(int fd);
// Writes all of `bytes` to a descriptor; a write to a closed pipe fails
// with the system's text instead of ending the application.
core::Status write_all(int fd, std::string_view bytes);

}  // namespace kiv
