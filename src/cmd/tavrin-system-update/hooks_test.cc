#include "cmd/tavrin-system-update/hooks.h"

#include <gtest/gtest.h>

#include "testing/env.h"

namespace cmd {
namespace {

TEST(HooksTest, NamesAreThoseRunPartsTakes) {
  for (const char* name : {"10-drain", "stop_app", "A9"}) EXPECT_TRUE(IsHookName(name)) << name;
  for (const char* name : {"", "drain.sh", "10-drain~", ".hidden", "a b", "x.dpkg-old"}) {
    EXPECT_FALSE(IsHookName(name)) << name;
  }
}

TEST(HooksTest, TimeLimitIsWholeSecondsElseTheDefault) {
  struct Case {
    const char* setting;
    long long want;
  } cases[] = {{nullptr, 600}, {"", 600},   {"30", 30},          {"0", 600},
               {"-5", 600},    {"1m", 600}, {"99999999999", 600}};
  for (const auto& c : cases) {
    testutil::ScopedEnv env(kHookTimeoutSetting, c.setting);
    EXPECT_EQ(HookTimeout().count(), c.want) << (c.setting ? c.setting : "unset");
  }
}

}  // namespace
}  // namespace cmd
