#pragma once

#include "pkg/tavrin/client.h"

namespace testutil {

// A management client that reaches nothing: the window calls fail with "not used" and the other
// operations succeed. Tests override what they look at.
class FakeTavrinClient : public tavrin::TavrinClient {
 public:
  std::expected<tavrin::Response, platform::Error> CloseServiceWindow(const std::string&,
                                                                      const std::string&) override {
    return std::unexpected(platform::Error("not used"));
  }
  std::expected<tavrin::Response, platform::Error> FetchServiceWindowStatus() override {
    return std::unexpected(platform::Error("not used"));
  }
  platform::Status NotifyInstallScriptFailure(const tavrin::InstallScriptFailureInput&) override {
    return std::nullopt;
  }
  platform::Status ServerPing() override { return std::nullopt; }
  platform::Status UpdatePuppetLastRunReport() override { return std::nullopt; }
};

}  // namespace testutil
