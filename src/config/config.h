#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// The process-wide key registry. Keys are case-insensitive; each key is bound to a source (a flag
// or an environment variable) that yields its value, or nothing when the source gives none.
class Registry {
 public:
  using Source = std::function<std::optional<std::string>()>;

  void Bind(std::string_view key, Source source);
  // Binds the key to an environment variable: its value when set and not empty.
  void BindEnv(std::string_view key, std::string name);
  std::optional<std::string> Get(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Source> sources_;
};

// The process-wide registry, created on first use.
Registry& Instance();

// The registry key "debug": the --debug flag, false when not given.
bool GetDebug();
// The registry key "reboot": the --reboot flag, true when not given.
bool DoReboot();
// The registry key "certname": CERTNAME when set and not empty, else the empty text.
std::string GetCertName();

// Deployment settings: the compiled-in default, or the environment variable of the same name when
// it is set and not empty.
std::string ApiHost();         // TAVRIN_API_HOST
std::string ExporterHost();    // TAVRIN_EXPORTER_HOST
std::string SupportContact();  // TAVRIN_SUPPORT_CONTACT
// Folders that get a copy of the last-run state when set: the node exporter's textfile collector
// folder and a Puppet external facts folder. Empty when not set.
std::string TextfileDir();  // TAVRIN_TEXTFILE_DIR
std::string FactsDir();     // TAVRIN_FACTS_DIR
// The time limit of each operator hook, as written; empty when not set.
std::string HookTimeout();  // TAVRIN_HOOK_TIMEOUT

}  // namespace config
