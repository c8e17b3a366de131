#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cli/flags.h"

namespace cmd {

inline constexpr char kCommandName[] = "tavrin-system-update";

// The root command: its flags, the registry bindings and what one invocation does.
class RootCommand {
 public:
  struct Hooks {
    // Sets up the process-wide logger (logger::InitLogger in the program).
    std::function<void(bool debug)> initLogger;
    // The run action: one update run.
    std::function<void()> run;
  };

  // Declares the flags and binds the registry keys "debug", "reboot" and "certname".
  RootCommand();

  // Reads the command line (the words after the program name) and acts on it: the help text on
  // `out` and 0; a bad command line as the "Error: " line and the usage text on `err`, an error
  // record, and 1; the version record and 0; otherwise the run action and 0.
  int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const Hooks& hooks);

  // The usage text, which is also the help text.
  std::string UsageString() const;

 private:
  std::shared_ptr<cli::FlagSet> flags_;
};

}  // namespace cmd
