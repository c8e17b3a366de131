#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace exec {

// Which of the program's streams make up the pipe's output.
enum class Output {
  kMerged,      // standard output and standard error, one stream in the order written
  kStdoutOnly,  // standard output alone; standard error is discarded
};

// The text a program wrote, and how its run ended.
struct TextResult {
  std::string text;
  platform::Status error;
};

// How long the output is still read after the program has ended, for what it wrote last; a process
// it left behind with the pipe's write end cannot hold the reader longer than this.
inline constexpr std::chrono::milliseconds kExitGrace{2000};
// Without a process descriptor (before Linux 5.3), the longest the reader waits for output before
// it looks for the program's end again; while output keeps coming it looks more often than that.
inline constexpr int kExitPollMillis = 200;

// One external program started from a command line (see SplitCommandLine for the rules), running
// beside its reader, as the leader of a process group of its own. The program inherits the
// process's environment and working directory as they are at Start, reads end of file on standard
// input, and its output goes to the pipe. The run's outcome: no error after exit status 0; "exit
// status N"; "signal: <description>" with " (core dumped)" when it dumped core; the start error,
// whose text is also put into the output as one line; or the splitting error, with an empty output.
// The output is read until every holder of the pipe's write end has closed it, but at most
// kExitGrace past the program's own end.
class Pipe {
 public:
  // Starts the program at once and returns; never blocks on the program.
  static std::unique_ptr<Pipe> Start(std::string_view line, Output output = Output::kMerged);
  // The same with `environment`'s "NAME=value" entries added to the process's environment, each in
  // place of a variable of its name.
  static std::unique_ptr<Pipe> Start(std::string_view line, Output output,
                                     const std::vector<std::string>& environment);

  // Does not wait for the program: a pipe dropped unread leaves its program running. Its output is
  // then read and discarded on a detached thread, which also collects the program's exit, so the
  // program neither blocks on a full pipe nor meets a closed one while this process lives.
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads the output to its end, discards it, and gives the run's outcome. After the output was
  // drained by another operation, reads nothing more and gives the outcome.
  platform::Status Wait();

  // Like Wait, but when the program is still running at `deadline` it is killed (SIGKILL, with
  // every process of its group) and the outcome is the error "killed: time limit reached".
  platform::Status WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Like ReadText, but when the program is still running at `deadline`, nothing: the program goes
  // on running, its later output is discarded and its end collected when the pipe is dropped.
  std::optional<TextResult> ReadTextWithin(std::chrono::steady_clock::time_point deadline);

  // The program may outlive this process: EndRunning leaves it alone.
  void LeaveRunning();

  // Copies the output to standard output as it arrives, until it ends. The error is only a failure
  // to write to standard output; the rest of the output is then read and discarded. The run's
  // outcome stays in the pipe for Wait and ExitStatus. A broken standard output does not raise
  // SIGPIPE in the process. With `tail`, the last `tailBytes` of the output are also kept there.
  platform::Status CopyToStdout(std::string* tail = nullptr, size_t tailBytes = 0);

  // Hands each line of the output (without its line break; a last line without one too) to `sink`
  // as it arrives, a line longer than `lineBytes` in parts of that size; when the program is still
  // running at `deadline`, it is killed with every process of its group and the outcome is the
  // error "killed: time limit reached".
  platform::Status ReadLinesUntil(std::chrono::steady_clock::time_point deadline,
                                  const std::function<void(std::string_view)>& sink,
                                  size_t lineBytes);

  // Reads the whole output and gives it with the run's outcome.
  TextResult ReadText();

  // N when the outcome's text ends with "exit status N", else 0. Call after Wait.
  int ExitStatus() const;

  // False when the line could not be split or the program could not be started.
  bool Started() const;

 private:
  Pipe();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ends every program started by a Pipe that has not ended yet, each with the processes of its
// group (SIGKILL), but for those left running on purpose (LeaveRunning). For a process that ends at
// once and must leave nothing of its own behind: nothing is started after it. Safe to call from
// any thread.
void EndRunning();

}  // namespace exec
