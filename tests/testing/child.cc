/*
 * Runs a function or a program in a forked child and gives back its output and exit status. Both
 * runners make two close-on-exec pipes, fork, drain the pipes until each reports end of file, and
 * only then wait for the child. A function's log lines come back through one pipe and are parsed
 * into JSON records, while a program's standard output and error stay plain text.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "helper/logger/logger.h"
#include "platform/process.h"

namespace testutil {
namespace {

// Reads both pipes in one loop, so a child that fills one of them is never stuck while the parent
// waits on the other.
void DrainBoth(int a, std::string& outA, int b, std::string& outB) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  std::string* sinks[2] = {&outA, &outB};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors and clears their revents, so a finished pipe drops out
        // while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::vector<std::string> ChildResult::Messages() const {
  std::vector<std::string> out;
  // The placeholder keeps the messages at the same positions as their records.
  for (const auto& r : records) out.push_back(r.value("msg", std::string("<no msg>")));
  return out;
}

std::vector<nlohmann::ordered_json> ParseRecords(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, bad JSON gives a discarded value, which is no object: the line fails
    // the test and is left out, and the later lines are still parsed.
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a record: " << line;
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

ChildResult RunInChild(const std::function<void()>& fn, logger::Level level) {
  int rec[2], out[2];
  if (pipe2(rec, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Text still buffered at the fork would be copied into the child and could turn up in the
  // captured output.
  std::cout.flush();
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(rec[0]);
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    logger::ScopedLogger scoped(std::make_unique<logger::Logger>(level, rec[1]));
    fn();
    platform::ExitProcess(0);
  }
  // The parent's write ends must go, or the reads would never see end of file.
  close(rec[1]);
  close(out[1]);
  std::string records, stdoutText;
  DrainBoth(rec[0], records, out[0], stdoutText);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ChildResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.records = ParseRecords(records);
  result.out = std::move(stdoutText);
  return result;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::vector<std::string> argvStore = {path};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers reach into argvStore, so it must be complete before they are taken.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (env.empty()) {
      execv(path.c_str(), argv.data());
    } else {
      execve(path.c_str(), argv.data(), envp.data());
    }
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ProgramResult result;
  DrainBoth(out[0], result.out, err[0], result.err);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace testutil
