#include "cmd/tavrin-system-update/hooks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "helper/logger/logger.h"
#include "helper/runstate/state.h"
#include "platform/exec/pipe.h"
#include "platform/syserror.h"

namespace cmd {
namespace {

// Why root must not run the file at `path` whose status is `st`; nothing when it may.
std::optional<std::string> Unsafe(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) {
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " is writable by users other than root (mode " +
           platform::ModeText(st.st_mode) + ")";
  }
  return std::nullopt;
}

// The names in `folder` that IsHookName takes, in byte order.
std::expected<std::vector<std::string>, platform::Error> HookNames(const std::string& folder) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(platform::PathError("open", folder, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(platform::PathError("readdir", folder, errno));
      break;
    }
    if (IsHookName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file to run for the hook at `path`, after the ownership rule; nothing (and no error) for an
// entry that is no executable regular file, which is not a hook.
std::expected<std::optional<std::string>, std::string> Runnable(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::unexpected(platform::ErrnoText(errno));
  std::string target = path;
  if (S_ISLNK(link.st_mode)) {
    if (auto why = Unsafe(path, link); why && link.st_uid != 0) return std::unexpected(*why);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::optional<std::string>();  // a dangling link
    target = resolved;
    std::free(resolved);
    // The target's folder must be as safe as the hooks' own.
    std::string folder = target.substr(0, std::max<size_t>(target.rfind('/'), 1));
    if (auto err = runstate::CheckFolderPath(folder)) return std::unexpected(err->Text());
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(platform::ErrnoText(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return std::optional<std::string>();
  if (auto why = Unsafe(target, st)) return std::unexpected(*why);
  // Run through a command line: a quote in the name could not be passed.
  if (target.find('\'') != std::string::npos) {
    return std::unexpected(target + " has a quote in its path");
  }
  return std::optional<std::string>(target);
}

std::vector<std::string> Environment(std::string_view point, const HookContext& context) {
  std::vector<std::string> env = {"TAVRIN_HOOK=" + std::string(point),
                                  "TAVRIN_OUTCOME=" + context.outcome,
                                  "TAVRIN_STATE_FILE=" + context.stateFile};
  if (context.runningKernel) env.push_back("TAVRIN_RUNNING_KERNEL=" + *context.runningKernel);
  if (context.newestKernel) env.push_back("TAVRIN_NEWEST_KERNEL=" + *context.newestKernel);
  return env;
}

}  // namespace

bool IsHookName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::chrono::seconds HookTimeout() {
  const std::string text = config::HookTimeout();
  if (text.empty()) return kDefaultHookTimeout;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > INT_MAX) {
    logger::Warn("invalid hook time limit, using the default",
                 {{"setting", std::string(kHookTimeoutSetting) + "=" + text},
                  {"seconds", static_cast<int>(kDefaultHookTimeout.count())}});
    return kDefaultHookTimeout;
  }
  return std::chrono::seconds(seconds);
}

std::optional<HookFailure> RunHooks(const std::string& directory, std::string_view point,
                                    const HookContext& context, std::chrono::seconds timeout,
                                    bool stopAtFailure) {
  const std::string folder = directory + "/" + std::string(point) + ".d";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;

  std::optional<HookFailure> first;
  auto failed = [&](const std::string& hook, const std::string& error, const char* record) {
    logger::Error(record, {{"point", std::string(point)}, {"hook", hook}, {"error", error}});
    if (!first) first = HookFailure{hook, error};
  };
  if (auto err = runstate::CheckFolderPath(folder)) {
    failed(folder, err->Text(), "hook not run");
    return first;
  }
  auto names = HookNames(folder);
  if (!names) {
    failed(folder, names.error().Text(), "hook not run");
    return first;
  }
  const std::vector<std::string> env = Environment(point, context);
  for (const std::string& name : *names) {
    if (first && stopAtFailure) break;
    const std::string hook = folder + "/" + name;
    auto runnable = Runnable(hook);
    if (!runnable) {
      failed(hook, runnable.error(), "hook not run");
      continue;
    }
    if (!*runnable) continue;
    logger::Info("running hook", {{"point", std::string(point)}, {"hook", hook}});
    auto pipe = exec::Pipe::Start("'" + **runnable + "'", exec::Output::kMerged, env);
    auto outcome = pipe->ReadLinesUntil(
        std::chrono::steady_clock::now() + timeout,
        [&](std::string_view line) {
          logger::Info("hook output", {{"hook", hook}, {"line", std::string(line)}});
        },
        kHookLineBytes);
    if (outcome) failed(hook, outcome->Text(), "hook failed");
  }
  return first;
}

}  // namespace cmd
