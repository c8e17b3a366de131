#pragma once

#include <string>

namespace helper {

// The three package-tool command lines of one distribution.
struct CertificateManagerCommands {
  std::string updateRepoListCmd;         // refreshes the package lists
  std::string checkCACertificatesCmd;    // exits 0 when the certificate packages are installed
  std::string installCACertificatesCmd;  // installs them
  // The refresh and the install run with DEBIAN_FRONTEND=noninteractive (apt may ask otherwise).
  bool noninteractiveFrontend = false;
};

}  // namespace helper
