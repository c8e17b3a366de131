#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/tavrin-system-update-check/report.h"

// tavrin-system-update-check: what an update run started now would do, gate by gate in the run's
// order, found with the run's own code and without changing the node: no package is installed,
// removed or refreshed, no agent command runs, the only request to the management service is the
// window query, no log stream is opened and nothing is written.
namespace check {

// The files that the service unit reads into the run's environment, in its order: a name set in
// both takes the later file's value, and either overrides the environment of the service manager.
inline constexpr const char* kEnvironmentFiles[] = {"/etc/default/tavrin-system-update",
                                                    "/etc/sysconfig/tavrin-system-update"};

// A certificate that expires within this many days is a warning.
inline constexpr int kCertificateWarningDays = 30;
// Package metadata older than this is a warning: the pending list may be out of date.
inline constexpr int kMetadataWarningDays = 7;
// The longest a package tool, "uname -r" or the certificate check command may take.
inline constexpr int kToolSeconds = 30;

// The finding for TAVRIN_FLAGS (`set` false when the variable is unset): the run's own command
// line parsed with the run's own parser. A bad command line, --help or --version fail (the run
// would not update); a bare boolean flag followed by a word ("--reboot false") is a warning, since
// it leaves the flag true. `reboot` gets the value of --reboot the run would use.
Check FlagsCheck(bool set, const std::string& value, bool* reboot);

// The finding for the node certificate's validity at `now`: expired or not yet valid fail, an
// expiry within kCertificateWarningDays is a warning.
Check CertificateCheck(X509* certificate, std::time_t now);

// All checks, in the run's order; see the program's manual page.
Report RunChecks();

// The command: parses `args` (without the program name), writes the report to `out` and errors to
// `err`, returns the exit status (the monitoring plugin's).
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace check
