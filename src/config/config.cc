#include "config/config.h"

#include <cstdlib>

#include "config/build_info.h"
#include "platform/cli/flags.h"

namespace config {
namespace {

// Changes ASCII letters only and ignores the locale, so "CertName" and "certname" share one entry
// everywhere.
std::string Lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The default covers only a key without a value. Text that ParseBool cannot read gives false, even
// for "reboot", whose default is true.
bool GetBool(std::string_view key, bool otherwise) {
  auto v = Instance().Get(key);
  if (!v) return otherwise;
  return cli::ParseBool(*v).value_or(false);
}

std::string Setting(const char* name, const char* fallback) {
  return NonEmptyEnv(name).value_or(fallback);
}

}  // namespace

void Registry::Bind(std::string_view key, Source source) {
  std::lock_guard<std::mutex> lock(mu_);
  // Binding a key again replaces its earlier source.
  sources_[Lower(key)] = std::move(source);
}

void Registry::BindEnv(std::string_view key, std::string name) {
  // The variable is read at each Get and not here, so later changes to the environment are seen.
  Bind(key, [name = std::move(name)] { return NonEmptyEnv(name.c_str()); });
}

std::optional<std::string> Registry::Get(std::string_view key) const {
  Source source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sources_.find(Lower(key));
    if (it == sources_.end()) return std::nullopt;
    // Copied under the lock and called after its release, so a source may use the registry itself
    // without a deadlock on mu_.
    source = it->second;
  }
  return source();
}

Registry& Instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* registry = new Registry();
  return *registry;
}

bool GetDebug() { return GetBool("debug", false); }
bool DoReboot() { return GetBool("reboot", true); }
std::string GetCertName() { return Instance().Get("certname").value_or(""); }

std::string ApiHost() { return Setting("TAVRIN_API_HOST", kDefaultApiHost); }
std::string ExporterHost() { return Setting("TAVRIN_EXPORTER_HOST", kDefaultExporterHost); }
std::string SupportContact() { return Setting("TAVRIN_SUPPORT_CONTACT", kDefaultSupportContact); }
std::string TextfileDir() { return Setting("TAVRIN_TEXTFILE_DIR", ""); }
std::string FactsDir() { return Setting("TAVRIN_FACTS_DIR", ""); }
std::string HookTimeout() { return Setting("TAVRIN_HOOK_TIMEOUT", ""); }

}  // namespace config
