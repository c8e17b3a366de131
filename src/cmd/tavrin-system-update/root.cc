/*
 * Declares the command's flags, links them to the configuration registry and turns one command
 * line into an exit code. Execute parses first, then answers help or version, and only then calls
 * the run hook, so a bad command line never starts an update.
 */
#include "cmd/tavrin-system-update/root.h"

#include "config/build_info.h"
#include "config/config.h"
#include "helper/logger/logger.h"

namespace cmd {

RootCommand::RootCommand() : flags_(std::make_shared<cli::FlagSet>()) {
  flags_->AddBool("version", 'v', false, "Print version and exit");
  flags_->AddBool("debug", 0, false, "Enable debug logs");
  flags_->AddString("certname", 0, "", "Certificate name (required)");
  flags_->AddBool("reboot", 0, true, "Set this flag false to prevent reboot");
  flags_->AddBool("help", 'h', false, std::string("help for ") + kCommandName);

  auto& registry = config::Instance();
  // The registry keeps these callbacks, so they hold the flags weakly: they do not extend the
  // flags' life, and they report no value once the command is gone.
  std::weak_ptr<cli::FlagSet> weak = flags_;
  auto flagValue = [weak](std::string name) {
    return [weak, name]() -> std::optional<std::string> {
      auto flags = weak.lock();
      if (!flags) return std::nullopt;
      return flags->GetString(name);
    };
  };
  registry.Bind("debug", flagValue("debug"));
  registry.Bind("reboot", flagValue("reboot"));
  registry.BindEnv("certname", "CERTNAME");
}

std::string RootCommand::UsageString() const {
  return std::string("Usage:\n  ") + kCommandName +
         " [flags]\n"
         "\n"
         "Examples:\n"
         "  # tavrin-system-update --certname web01.customerid\n"
         "\n"
         "Flags:\n" +
         flags_->FlagUsages();
}

int RootCommand::Execute(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err, const Hooks& hooks) {
  // The flags still have their defaults here; this first set-up lets a parse error be logged.
  hooks.initLogger(flags_->GetBool("debug"));

  auto parsed = flags_->Parse(args);
  if (!parsed) {
    err << "Error: " << parsed.error() << "\n" << UsageString() << "\n";
    err.flush();
    logger::Error(parsed.error());
    return 1;
  }
  // Tested before version, so help wins when both are given.
  if (flags_->GetBool("help")) {
    out << UsageString();
    out.flush();
    return 0;
  }
  if (flags_->GetBool("version")) {
    logger::Info(kCommandName, {{"version", config::kVersion}});
    return 0;
  }
  // Set up again now that the parsed debug setting is known.
  hooks.initLogger(config::GetDebug());
  hooks.run();  // positional words are ignored
  return 0;
}

}  // namespace cmd
