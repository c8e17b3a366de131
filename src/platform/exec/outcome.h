#pragma once

#include <spawn.h>

#include <string>

#include "platform/error.h"

namespace exec {

// How outcome texts name a signal: "killed", "terminated", "segmentation fault", ...; an unknown
// one is "signal N".
std::string SignalDescription(int sig);

// The outcome of a program that ended with the wait status `wstatus`: none after exit status 0,
// "exit status N", or "signal: <description>" with " (core dumped)" when it dumped core.
platform::Status OutcomeOf(int wstatus);

// Spawn attributes under which a child starts with no signal blocked and the default action for
// SIGPIPE, whatever the calling thread blocks or the process ignores. `attr` is initialised here.
void InitChildSignals(posix_spawnattr_t* attr);

}  // namespace exec
