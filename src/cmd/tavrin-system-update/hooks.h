#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operator's hooks: executables that a run starts at fixed points inside an open service
// window, from root-owned folders "<point>.d" under the hooks folder.
namespace cmd {

inline constexpr char kHooksDirectory[] = "/etc/tavrin-system-update/hooks";
// After the agent's disable, before the upgrade; a failure stops the run.
inline constexpr char kPreUpdateHooks[] = "pre-update";
// After the window's close, before the kernel check; a failure is recorded and the run goes on.
inline constexpr char kPostUpdateHooks[] = "post-update";
// Just before the reboot is launched; a failure vetoes the reboot.
inline constexpr char kPreRebootHooks[] = "pre-reboot";
// At the end of every run that found its window open, whatever its outcome.
inline constexpr char kPostRunHooks[] = "post-run";

inline constexpr std::chrono::seconds kDefaultHookTimeout{600};
// The environment file's setting of each hook's time limit, in seconds.
inline constexpr char kHookTimeoutSetting[] = "TAVRIN_HOOK_TIMEOUT";
// A hook's output line longer than this goes into records of this size.
inline constexpr size_t kHookLineBytes = 4096;

// What a hook is told through its environment.
struct HookContext {
  std::string outcome;  // the run's outcome so far; empty before there is one
  std::string stateFile;
  std::optional<std::string> runningKernel;
  std::optional<std::string> newestKernel;
};

// A hook that failed or was not run, and why.
struct HookFailure {
  std::string hook;
  std::string error;
};

// True for the names that are run, as run-parts takes them: letters, digits, '_' and '-' only.
bool IsHookName(std::string_view name);

// The time limit that TAVRIN_HOOK_TIMEOUT sets (a whole number of seconds, at least 1); the
// default, with a warning record, for any other value.
std::chrono::seconds HookTimeout();

// Runs the hooks of `point`: the executable regular files of `directory`/`point`.d whose names
// IsHookName takes, in the byte order of their names, each with standard input on /dev/null, its
// output written line by line as records ("hook output"), TAVRIN_HOOK, TAVRIN_OUTCOME,
// TAVRIN_STATE_FILE, TAVRIN_RUNNING_KERNEL and TAVRIN_NEWEST_KERNEL (when known) in its
// environment, and `timeout` to finish, after which it is ended with every process of its group.
// A folder or hook (a symbolic link, its target and the target's folder) that a user other than
// root owns or can write is not run: the record "hook not run" says which and why, and it counts
// as a failed hook. Without the folder nothing runs and nothing is recorded. The first failure, if
// any; with `stopAtFailure` no later hook runs after it.
std::optional<HookFailure> RunHooks(const std::string& directory, std::string_view point,
                                    const HookContext& context, std::chrono::seconds timeout,
                                    bool stopAtFailure);

}  // namespace cmd
