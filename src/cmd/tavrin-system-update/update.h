#pragma once

#include <string>

#include "platform/error.h"

namespace cmd {

// Upgrades every package with the distribution's own tool: apt-get for "debian" and "ubuntu",
// zypper for "sles", yum for "rhel" and "centos". Any other id writes "unknown distribution" and
// gives no error. The upgrade's output goes to standard output while it runs.
platform::Status UpdateSystem(const std::string& distribution);

platform::Status updateDebian();
platform::Status updateSUSE();
platform::Status updateRedHat();

}  // namespace cmd
