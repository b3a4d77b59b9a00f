// The service's command line: what each argument list asks for, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

// For a refused command line only error_part is compared; the action and workdir in such rows are
// placeholders.
struct Case {
    std::vector<std::string> args;
    bool ok;
    CliAction action;
    std::string workdir;
    std::string error_part;  // expected in the error text when !ok
};

TEST(ParseCli, Table) {
    // Repeating the same option is accepted and the last --workdir wins, while two different
    // actions are refused. Rows cover both sides of each pairing rule: --service-name is accepted
    // with --install-service but refused alone.
    const std::vector<Case> cases = {
        {{}, true, CliAction::run, "", ""},
        {{"--version"}, true, CliAction::version, "", ""},
        {{"--help"}, true, CliAction::help, "", ""},
        {{"-h"}, true, CliAction::help, "", ""},
        {{"--workdir", "D:\\plant"}, true, CliAction::run, "D:\\plant", ""},
        {{"--workdir", "a", "--workdir", "b"}, true, CliAction::run, "b", ""},
        {{"--help", "--help"}, true, CliAction::help, "", ""},
        {{"--workdir"}, false, CliAction::run, "", "--workdir needs a value"},
        {{"--workdir", ""}, false, CliAction::run, "", "--workdir needs a value"},
        {{"--bogus"}, false, CliAction::run, "", "unknown option '--bogus'"},
        {{"config"}, false, CliAction::run, "", "unknown option 'config'"},
        {{"--Version"}, false, CliAction::run, "", "unknown option"},
        {{"--version", "--help"}, false, CliAction::run, "", "cannot be combined"},
        {{"--install-service"}, true, CliAction::install_service, "", ""},
        {{"--install-service", "--workdir", "C:\\data", "--service-name", "line2"},
         true,
         CliAction::install_service,
         "C:\\data",
         ""},
        {{"--uninstall-service", "--service-name", "line2"},
         true,
         CliAction::uninstall_service,
         "",
         ""},
        {{"--service", "--workdir", "C:\\data"}, true, CliAction::service, "C:\\data", ""},
        {{"--service-name", "x"}, false, CliAction::run, "", "--service-name goes with"},
        {{"--install-service", "--service-name"}, false, CliAction::run, "", "needs a value"},
        {{"--install-service", "--service-name", "a\\b"},
         false,
         CliAction::run,
         "",
         "cannot contain"},
        {{"--install-service", "--uninstall-service"},
         false,
         CliAction::run,
         "",
         "cannot be combined"},
        {{"--uninstall-service", "--workdir", "x"}, false, CliAction::run, "", "does not go with"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        CliOptions o;
        // Both outputs start with leftover text, so a successful parse must clear them: a run
        // without --workdir has to yield an empty workdir and an empty error.
        o.workdir = "stale";
        std::string err = "stale";
        // A wrong result ends the test here, because the checks below depend on which way the
        // parse went.
        ASSERT_EQ(parse_cli(c.args, o, err), c.ok) << joined << " " << err;
        if (c.ok) {
            EXPECT_EQ(o.action, c.action) << joined;
            EXPECT_EQ(o.workdir, c.workdir) << joined;
            // The expected name is taken from the row itself, so an accepted row must put
            // --service-name and its value last. In --uninstall-service, --service-name, line2 the
            // second-to-last argument matches and line2 is expected; otherwise the default name
            // is. The size test keeps the index from wrapping on short lists.
            const bool named = c.args.size() >= 2 && c.args[c.args.size() - 2] == "--service-name";
            EXPECT_EQ(o.service_name, named ? c.args.back() : "nerio2_measure") << joined;
            EXPECT_EQ(err, "") << joined;
        } else {
            EXPECT_NE(err.find(c.error_part), std::string::npos) << joined << ": " << err;
        }
    }
}

TEST(CliText, VersionNamesProgramLibraryAndDate) {
    const std::string v = cli_version_text();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The leading newline in the next two checks likewise ties each text to the start of a line.
    EXPECT_EQ(v.rfind("nerio2_measure ", 0), 0u) << v;
    EXPECT_NE(v.find("\nNERIO2_SDK "), std::string::npos) << v;
    EXPECT_NE(v.find("\nbuilt "), std::string::npos) << v;
    EXPECT_EQ(v.back(), '\n');
}

TEST(CliText, UsageDocumentsEveryExitCode) {
    const std::string u = cli_usage();
    // The codes are listed by hand, so a new one must be added here to be covered.
    for (int code :
         {EXIT_OK, EXIT_SERVICE_OP_FAILED, EXIT_USAGE, EXIT_LISTEN_FAILED, EXIT_CONFIG_MISSING,
          EXIT_WORKDIR_IN_USE, EXIT_CONFIG_UNSAFE, EXIT_STOPPED_OUTSIDE_SERVER, 255})
        EXPECT_NE(u.find("\n  " + std::to_string(code) + " "), std::string::npos) << code;
}

}  // namespace
