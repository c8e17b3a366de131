/*
 * Starts the Python dev services that tests talk to, with certificates made on demand, and reads
 * the record files they leave. The two starters build a command line from their config and hand it
 * to ServiceProcess::Start, which forks and waits for the line that tells the port. The returned
 * object owns the child and ends it when destroyed. Certificates are shared through a process-wide
 * map guarded by a mutex.
 */
#include "testing/devservice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/child.h"
#include "testing/scratch.h"
#include "testing/paths.h"

namespace testutil {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

std::string devServicesDir() { return testutil::SourceDir() + "/tests/devservices"; }

}  // namespace

const DevCerts& DevCerts::For(const std::string& apiHost) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DevCerts>> made;
  static std::vector<std::unique_ptr<ScratchDir>> dirs;
  // Held while the script runs, so a second caller for the same host waits for the finished files.
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = made[apiHost];
  // The slot is filled before the script's result is known, so a failed host is not tried again.
  // Entries are never erased, which keeps the returned references valid.
  if (!slot) {
    dirs.push_back(std::make_unique<ScratchDir>());
    slot = std::make_unique<DevCerts>();
    slot->dir_ = dirs.back()->path();
    ProgramResult r =
        RunProgram("/bin/bash", {devServicesDir() + "/make_certs.sh", slot->dir_, apiHost});
    if (r.status != 0) ADD_FAILURE() << "make_certs.sh failed: " << r.out << r.err;
  }
  return *slot;
}

// argv needs at least two entries: the first is the program's path, as execv does not search PATH,
// and the second names the service in error texts.
std::expected<ServiceProcess, std::string> ServiceProcess::Start(
    const std::vector<std::string>& argv, std::chrono::seconds ready) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    // The service ends with the process that started it, however that one ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  // Owning the child from here on means that every early return below also ends and reaps it.
  ServiceProcess process(pid, 0);
  std::string line;
  // One deadline covers the whole line, so output arriving in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + ready;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The count is checked first because a negative timeout would make poll wait forever.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close(out[0]);
      return std::unexpected("no readiness line from " + argv.at(1) + " (got: " + line + ")");
    }
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      close(out[0]);
      return std::unexpected(argv.at(1) + " ended before it was ready (got: " + line + ")");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.rfind("listening ", 0) != 0) return std::unexpected("unexpected output: " + line);
  // "listening " is 10 characters long, so "listening 8443" gives 8443; atoi stops at the newline.
  process.port_ = std::atoi(line.c_str() + 10);
  return process;
}

ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_) {
  // The destructor skips a pid of -1, so destroying the moved-from object leaves the service
  // running for its new owner.
  other.pid_ = -1;
}

ServiceProcess::~ServiceProcess() {
  // kill with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::expected<ServiceProcess, std::string> StartManagementService(
    const ManagementServiceConfig& config) {
  const DevCerts& certs = DevCerts::For(config.certsHost);
  // The routes file is written before the start because the service gets only its path.
  WriteTextFile(config.routesPath, config.routes.dump());
  std::vector<std::string> argv = {kPython,    devServicesDir() + "/management.py",
                                   "--host",   "127.0.0.1",
                                   "--port",   std::to_string(config.port),
                                   "--routes", config.routesPath,
                                   "--record", config.recordPath};
  if (config.plain) {
    argv.push_back("--plain");
  } else {
    // The base name picks both files: "wronghost" gives wronghost.pem and wronghost.key.
    argv.insert(argv.end(), {"--cert", certs.Path(config.serverCert + ".pem"), "--key",
                             certs.Path(config.serverCert + ".key"), "--client-ca",
                             certs.Path("puppet-ca.pem"), "--client-cert", config.clientCert});
  }
  return ServiceProcess::Start(argv);
}

std::expected<ServiceProcess, std::string> StartCANamingServer(const CANamingServerConfig& config) {
  const DevCerts& certs = DevCerts::For(config.certsHost);
  std::vector<std::string> argv = {kPython,       devServicesDir() + "/ca_naming_server.py",
                                   "--port",      std::to_string(config.port),
                                   "--cert",      certs.Path("server.pem"),
                                   "--key",       certs.Path("server.key"),
                                   "--client-ca", certs.Path(config.namedCA + ".pem")};
  // Empty settings add no option, which leaves the choice to the server.
  if (!config.clientSigalgs.empty()) {
    argv.insert(argv.end(), {"--client-sigalgs", config.clientSigalgs});
  }
  if (!config.tls.empty()) argv.insert(argv.end(), {"--tls", config.tls});
  return ServiceProcess::Start(argv);
}

nlohmann::json ReadServiceRecord(const std::string& path) {
  // Parsing without exceptions turns a file that is empty or only half written into an empty
  // object, so a caller can simply read again.
  auto j = nlohmann::json::parse(ReadTextFile(path), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

nlohmann::json WaitForServiceRecord(const std::string& path,
                                    const std::function<bool(const nlohmann::json&)>& done,
                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    nlohmann::json record = ReadServiceRecord(path);
    // The record is tested before the clock, so even a zero timeout gives one read. After a
    // timeout the result may not satisfy `done`, and `done` must cope with an empty object.
    if (done(record) || std::chrono::steady_clock::now() >= deadline) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testutil
