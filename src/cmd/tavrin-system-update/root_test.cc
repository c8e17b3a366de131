/*
 * Pins down the command line from two sides. Invocations that end early run the built program as a
 * child and compare its exit status, output and log records; those that reach the run action
 * execute in-process with fake hooks, so no update starts. The last tests read settings through
 * the config registry while changing environment variables, which belong to the whole process and
 * are therefore unset again.
 */
#include "cmd/tavrin-system-update/root.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "helper/logger/logger.h"
#include "testing/child.h"
#include "testing/paths.h"

namespace cmd {
namespace {

// Compared byte for byte, both as the help on standard output and as the text after an error line,
// so a changed flag description must be changed here too.
const char kUsage[] =
    "Usage:\n"
    "  tavrin-system-update [flags]\n"
    "\n"
    "Examples:\n"
    "  # tavrin-system-update --certname web01.customerid\n"
    "\n"
    "Flags:\n"
    "      --certname string   Certificate name (required)\n"
    "      --debug             Enable debug logs\n"
    "  -h, --help              help for tavrin-system-update\n"
    "      --reboot            Set this flag false to prevent reboot (default true)\n"
    "  -v, --version           Print version and exit\n";

TEST(RootCommandTest, UsageTextIsExact) { EXPECT_EQ(RootCommand().UsageString(), kUsage); }

// Command lines that end before any run starts, checked on the built program itself. None of
// these may reach the update run: the program must not run as root outside the node sandbox.
TEST(ProgramTest, CommandLinesThatEndBeforeTheRun) {
  // The rows fix precedence as well as messages. Help wins over version in either order, but an
  // unknown flag wins over help. A plain word such as "now" does not stop flag parsing.
  // "--certname" takes the next word whatever it looks like, so "--certname --foo" is no unknown
  // flag. With "-v=" nothing follows the equals sign, which is then read as one more shorthand
  // letter.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;            // exact standard output
    std::string errorText;      // "" when the command line parses
    bool versionRecord = false;
  } cases[] = {
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"-h", "--version"}, 0, kUsage, ""},
      {{"--version", "now", "--help"}, 0, kUsage, ""},
      {{"-vh"}, 0, kUsage, ""},
      {{"--version"}, 0, "", "", true},
      {{"-v"}, 0, "", "", true},
      {{"-v=true", "--debug"}, 0, "", "", true},
      {{"--version", "--certname", "--foo"}, 0, "", "", true},
      {{"--foo"}, 1, "", "unknown flag: --foo"},
      {{"--foo=1"}, 1, "", "unknown flag: --foo"},
      {{"--help", "--foo"}, 1, "", "unknown flag: --foo"},
      {{"-x"}, 1, "", "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, 1, "", "unknown shorthand flag: 'x' in -x"},
      {{"-v="}, 1, "", "unknown shorthand flag: '=' in -="},
      {{"--certname"}, 1, "", "flag needs an argument: --certname"},
      {{"---x"}, 1, "", "bad flag syntax: ---x"},
      {{"--=x"}, 1, "", "bad flag syntax: --=x"},
      {{"--reboot=no"}, 1, "",
       "invalid argument \"no\" for \"--reboot\" flag: parsing \"no\": invalid syntax"},
      {{"-v=maybe"}, 1, "",
       "invalid argument \"maybe\" for \"-v, --version\" flag: parsing \"maybe\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = testutil::RunProgram(testutil::ProgramPath(), c.args, {"PATH=/nonexistent", "TZ=UTC"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Standard error carries both the plain error text and the log records; the plain part is cut
    // off below before the rest is parsed.
    std::string records = r.err;
    if (!c.errorText.empty()) {
      std::string head = "Error: " + c.errorText + "\n" + kUsage + "\n";
      // This must be a fatal check: if the output were shorter than the expected head, the substr
      // below would throw.
      ASSERT_EQ(r.err.substr(0, head.size()), head);
      records = r.err.substr(head.size());
    }
    auto recs = testutil::ParseRecords(records);
    if (c.versionRecord) {
      // Fatal as well, since the lines below index the first record.
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["level"], "INFO");
      EXPECT_EQ(recs[0]["msg"], "tavrin-system-update");
      // The version is spelled out, so a new program version needs an edit here.
      EXPECT_EQ(recs[0]["version"], "1.4.13");
      EXPECT_EQ(recs[0].size(), 5u);  // time, level, source, msg, version
    } else if (!c.errorText.empty()) {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["level"], "ERROR");
      EXPECT_EQ(recs[0]["msg"], c.errorText);
      EXPECT_EQ(recs[0].size(), 4u);  // no attributes
    } else {
      // Help leaves no record, and nothing else on standard error.
      EXPECT_TRUE(recs.empty());
    }
  }
}

// Command lines that reach the run action, executed in-process with a fake run.
TEST(RootCommandTest, CommandLinesThatRun) {
  // A boolean flag takes a value only after an equals sign: in "--reboot false" the word is a
  // plain argument and reboot stays true. The last setting wins, so "--reboot=0 --reboot" gives
  // true. After "--" nothing is a flag, and in "--certname -v" the "-v" is the certificate name,
  // so no version is printed.
  struct Case {
    std::vector<std::string> args;
    bool reboot;
    bool debug;
  } cases[] = {
      {{}, true, false},
      {{"--reboot", "false"}, true, false},
      {{"--reboot=false"}, false, false},
      {{"--reboot=0", "--reboot"}, true, false},
      {{"--reboot=F"}, false, false},
      {{"now"}, true, false},
      {{"help"}, true, false},
      {{"--debug"}, true, true},
      {{"--debug=false", "-"}, true, false},
      {{"--", "--foo", "-h"}, true, false},
      {{"--version=false"}, true, false},
      {{"--certname", "-v"}, true, false},
      {{"--certname=web01.c1", "--reboot=False", "--debug=1"}, false, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> lines;
    // Records go into the vector above, which must be declared first so that it outlives the
    // logger writing to it.
    logger::ScopedLogger scoped(std::make_unique<logger::Logger>(
        logger::Level::kDebug, [&](std::string_view r) { lines.emplace_back(r); }));
    // A new command for each row starts from the default flag values, so no setting carries over
    // from the row before.
    RootCommand root;
    int runs = 0;
    bool reboot = false, lastDebug = false;
    RootCommand::Hooks hooks{[&](bool debug) { lastDebug = debug; },
                             [&] {
                               ++runs;
                               // Read inside the run action, because the parsed flag must already
                               // be visible through the registry when the run starts.
                               reboot = config::DoReboot();
                             }};
    std::ostringstream out, err;
    EXPECT_EQ(root.Execute(c.args, out, err, hooks), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reboot, c.reboot);
    EXPECT_EQ(lastDebug, c.debug);
    EXPECT_EQ(config::GetDebug(), c.debug);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(lines.empty());
  }
}

TEST(ConfigTest, CertnameComesFromANonEmptyEnvironmentVariable) {
  // The object is not used again; building it binds the "certname" key that the lookups below go
  // through.
  RootCommand root;
  unsetenv("CERTNAME");
  EXPECT_EQ(config::GetCertName(), "");
  setenv("CERTNAME", "", 1);
  // An empty variable gives the same result as an unset one.
  EXPECT_EQ(config::GetCertName(), "");
  setenv("CERTNAME", "web01.c1", 1);
  EXPECT_EQ(config::GetCertName(), "web01.c1");
  EXPECT_EQ(config::Instance().Get("CertName"), "web01.c1");  // keys ignore letter case
  unsetenv("CERTNAME");
}

TEST(ConfigTest, DeploymentSettingsTakeTheEnvironmentOverTheDefault) {
  unsetenv("TAVRIN_EXPORTER_HOST");
  EXPECT_EQ(config::ExporterHost(), "127.0.0.1");
  setenv("TAVRIN_EXPORTER_HOST", "127.0.0.9", 1);
  EXPECT_EQ(config::ExporterHost(), "127.0.0.9");
  unsetenv("TAVRIN_EXPORTER_HOST");
  // For this host just the override is checked, not the default.
  setenv("TAVRIN_API_HOST", "mgmt.test", 1);
  EXPECT_EQ(config::ApiHost(), "mgmt.test");
  unsetenv("TAVRIN_API_HOST");
}

}  // namespace
}  // namespace cmd
