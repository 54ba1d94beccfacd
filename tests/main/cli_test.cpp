// The one-shot modes of the real program: usage texts, messages and exit codes, provisioning and
// bundles through the command line. Every run happens inside a network and mount namespace of the
// test's own, in a temporary working directory.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../network/NamespaceLab.h"
#include "ProgramRunner.h"
#include "Utils/Auth/Auth.h"

using namespace main_test;
using namespace network_test;

namespace {

// Compared byte for byte with the program's standard output, so a change to the help text,
// including a blank line or the final line break, has to be made here too.
const std::string kProvisionUsage =
    "Usage: main --provision [options]\n"
    "\n"
    "Writes auth.json and the saved configuration, then exits. Run by the\n"
    "installer; safe to re-run to change settings on an existing install.\n"
    "\n"
    "  --work-dir <path>       Directory holding Logs/ and auth.json\n"
    "  --admin-user <name>     Admin account name (default: admin)\n"
    "  --create-user           Allow --admin-user to name an account that does\n"
    "                          not exist yet, when others already do\n"
    "  --admin-password <pw>   Admin password; '-' reads one line from stdin.\n"
    "                          Falls back to $TALVEK_ADMIN_PASSWORD. Without\n"
    "                          any of these, auth.json is left alone.\n"
    "  --device-name <name>    Friendly name shown in the UI\n"
    "  --server-ip <ip>        Address the web UI binds to (0.0.0.0 = all)\n"
    "  --server-port <port>    TCP port for the web UI and WebSocket\n"
    "  --log-location <where>  local | usb\n"
    "  --log-interval <secs>   Seconds between telemetry flushes\n"
    "  --logging <bool>        Enable telemetry logging\n"
    "  --log-vfds <bool>       Log VFD telemetry (under --logging)\n"
    "  --log-plcs <bool>       Log PLC tag samples (under --logging)\n"
    "  --wifi <bool>           Enable Wi-Fi\n"
    "  --ethernet <bool>       Enable Ethernet discovery\n"
    "  --bluetooth <bool>      Enable the Bluetooth RFCOMM interface\n"
    "  --periodic-scan <bool>  Re-scan for devices while running\n"
    "  --scan-interval <secs>  Seconds between periodic scans\n"
    "  --show-plcs <bool>      List PLCs in the UI\n"
    "  --show-vfds <bool>      List VFDs in the UI\n"
    "\n"
    "<bool> accepts 1/0, true/false, yes/no, on/off.\n"
    "\n"
    "Prefer stdin or the environment for the password: a command line is\n"
    "readable by every account on a Windows box and shows up in ps on Linux.\n";

// Starts the CliInside tests by name filter inside their own network and mount namespaces. A
// CliInside test started without that setup skips itself in SetUp, so this is the test that gets
// them to run.
TEST(Cli, RunsInItsOwnNamespaces) { talvek_test::runInOwnNamespaces("CliInside.*", talvek_test::kNetworkAndMounts); }

// Fixture for tests that start the real program. googletest builds a new fixture for each test, so
// files and settings carry over between runs within one test but not from one test to the next.
class CliInside : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so outside the namespaces no program is
    // started and nothing is mounted.
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that Cli sets up";
    }
    // Uses dir_ as the working directory, so a run without --work-dir reads and writes there.
    // Tests that need a different current directory call runProgram themselves.
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::map<std::string, std::optional<std::string>>& env = {}) {
        return runProgram(args, dir_.str(), input, env);
    }
    // Loads auth.json from disk into a new Auth, so the answer reflects what the program saved. A
    // file that cannot be loaded also gives false, which is why a check that a password is refused
    // stands next to one that another password is accepted.
    bool canLogin(const std::string& user, const std::string& password) {
        std::ostringstream out, err;
        Auth auth(out, err);
        return auth.init((dir_.path() / "auth.json").string()) && auth.login(1, user, password);
    }
    // Reads the settings back through a second run of the program, so a test sees what was saved
    // and not what the earlier run held in memory. The values come back as strings. Output that is
    // not JSON makes parse throw, which fails the calling test.
    nlohmann::json exportedSettings() {
        RunResult r = run({"--export-bundle", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out).at("settings");
    }

    WorkDir dir_;
};

// Help wins wherever it stands: the last run gives a valid port before --help, and still prints
// the usage, exits 0 and leaves the directory empty.
TEST_F(CliInside, ProvisionUsageText) {
    for (const char* help : {"--help", "-h"}) {
        RunResult r = run({"--provision", help});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kProvisionUsage);
        EXPECT_EQ(r.err, "");
    }
    RunResult r = run({"--provision", "--server-port", "9000", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kProvisionUsage);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "the port was saved";
}

// Exit code 2 stands for a malformed command line, and 1 for a well-formed one whose directory or
// values are refused. The cases share one directory, so the checks after the loop cover the whole
// series.
TEST_F(CliInside, ProvisionRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        // Compared with the end of standard error, because progress lines may come before it.
        std::string err;
        // True where the refusal also prints the full usage text on standard output. In this table
        // those are the stray arguments and the unknown option, not the missing values.
        bool usage;
    };
    // Some rows differ in a telling way. --create-user takes no value, so in the row with
    // --logging it is --logging that lacks one. 70000 is a number out of range, while 99999999999
    // does not fit in 32 bits and is reported as not being a whole number. The last row has two
    // bad values: both are reported before the single closing line, log interval first although it
    // was given second.
    const std::vector<Case> cases = {
        {{"stray"}, "", 2, "Unexpected argument 'stray'.\n", true},
        {{"-x"}, "", 2, "Unexpected argument '-x'.\n", true},
        {{"--bogus", "1"}, "", 2, "Unknown option '--bogus'.\n", true},
        {{"--admin-password"}, "", 2, "--admin-password needs a value.\n", false},
        {{"--create-user", "--logging"}, "", 2, "--logging needs a value.\n", false},
        {{"--admin-password", "-"}, "", 2, "--admin-password - was given but stdin was empty.\n", false},
        {{"--work-dir", "/nonexistent/dir", "--admin-password", "pw"},
         "",
         1,
         "Cannot enter '/nonexistent/dir': No such file or directory\n",
         false},
        {{"--server-port", "0"}, "", 1, "--server-port must be 1-65535, got 0.\nProvisioning failed.\n", false},
        {{"--server-port", "70000"}, "", 1, "--server-port must be 1-65535, got 70000.\nProvisioning failed.\n", false},
        {{"--server-port", "80x"},
         "",
         1,
         "--server-port must be a whole number, got '80x'.\nProvisioning failed.\n",
         false},
        {{"--server-port", "99999999999"},
         "",
         1,
         "--server-port must be a whole number, got '99999999999'.\nProvisioning failed.\n",
         false},
        {{"--logging", "TRUE"}, "", 1, "--logging must be a boolean, got 'TRUE'.\nProvisioning failed.\n", false},
        {{"--log-location", "cloud"},
         "",
         1,
         "--log-location must be 'local' or 'usb', got 'cloud'.\nProvisioning failed.\n",
         false},
        {{"--scan-interval", "0", "--log-interval", "abc"},
         "",
         1,
         "--log-interval must be a whole number, got 'abc'.\n--scan-interval must be at least 1 second.\n"
         "Provisioning failed.\n",
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--provision"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args, c.input);
        // Label for failure messages, made of the first argument and the second if there is one,
        // such as "--server-port 80x".
        std::string what = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.exitCode, c.exitCode) << what;
        // Loading the settings may print progress lines first; the refusal comes last.
        EXPECT_TRUE(r.err.size() >= c.err.size() &&
                    r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << what << "\n"
            << r.err;
        if (c.usage) {
            EXPECT_EQ(r.out, kProvisionUsage) << what;
        }
    }
    // No refused run may leave an accounts file, even where a password was on the command line.
    // The settings must still hold what an unconfigured directory exports: port "8000" and logging
    // "1".
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "auth.json"));
    auto settings = exportedSettings();
    EXPECT_EQ(settings.at("serverPort"), "8000") << "a refused run saved settings";
    EXPECT_EQ(settings.at("isLoggingEnabled"), "1");
}

// Standard output is compared whole, so this run may not print progress lines. The directory must
// stay empty, which means that defaults are not written out either.
TEST_F(CliInside, ProvisionWithoutArgumentsTouchesNothing) {
    RunResult r = run({"--provision"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "[Auth] No password supplied; leaving auth.json alone.\nProvisioning complete.\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The runs build on each other in one directory: each successful one leaves the password that the
// next checks start from. Reordering them changes what canLogin should find.
TEST_F(CliInside, ProvisionPasswordSources) {
    RunResult r = run({"--provision", "--admin-password", "opt-pw"}, "", {{"TALVEK_ADMIN_PASSWORD", "env-pw"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(canLogin("admin", "opt-pw")) << "the option wins over the environment";
    EXPECT_FALSE(canLogin("admin", "env-pw"));

    // The account exists by now, so this also shows that provisioning again replaces the password
    // of an existing administrator.
    r = run({"--provision"}, "", {{"TALVEK_ADMIN_PASSWORD", "env-pw"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(canLogin("admin", "env-pw"));

    // The variable is set but empty here, which is different from not being set. It must count as
    // no password and leave the one from the previous run working.
    r = run({"--provision"}, "", {{"TALVEK_ADMIN_PASSWORD", ""}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("[Auth] No password supplied; leaving auth.json alone.\n"), std::string::npos);
    EXPECT_TRUE(canLogin("admin", "env-pw")) << "an empty variable supplies no password";

    // Only the text up to the first line break is the password. Had the carriage return been kept,
    // the login with "from-stdin" would fail.
    r = run({"--provision", "--admin-password", "-"}, "from-stdin\r\nsecond line\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(canLogin("admin", "from-stdin")) << "one line, without its carriage return";

    // Standard input holds a line here, but an empty one, so the password is refused with exit
    // code 1. With no input at all, ProvisionRefusals expects exit code 2. The old password must
    // survive the refusal.
    r = run({"--provision", "--admin-password", "-"}, "\n");
    EXPECT_EQ(r.exitCode, 1) << "an empty password is refused";
    EXPECT_NE(r.err.find("Provisioning failed.\n"), std::string::npos);
    EXPECT_TRUE(canLogin("admin", "from-stdin"));

    // Accounts exist already, so naming a new one needs --create-user. The second login shows that
    // the new account is added without replacing the first.
    r = run({"--provision", "--admin-user", "ops", "--create-user", "--admin-password", "ops-pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(canLogin("ops", "ops-pw"));
    EXPECT_TRUE(canLogin("admin", "from-stdin")) << "a further administrator beside the first";
}

// Starts the program in one directory and points --work-dir at another, so that a file written
// before the change of directory would show up in the wrong place.
TEST_F(CliInside, ProvisionSettingsAndWorkDir) {
    WorkDir other;
    // The port is given as " +18080" on purpose: a leading space and plus sign are accepted, and
    // the saved value is the plain "18080". Booleans are normalised too, so "off" is read back as
    // "0" and "yes" as "1".
    RunResult r = runProgram({"--provision", "--work-dir", dir_.str(), "--server-port", " +18080", "--logging", "off",
                              "--device-name", "Line 3", "--periodic-scan", "yes", "--scan-interval", "30",
                              "--log-location", "usb", "--admin-password", "pw"},
                             other.str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Provisioning complete.\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "auth.json"));
    EXPECT_TRUE(std::filesystem::is_empty(other.path())) << "everything goes to the work directory";
    // This export runs inside dir_ without --work-dir, so it also shows that naming a directory
    // and starting in it reach the same saved settings.
    auto settings = exportedSettings();
    EXPECT_EQ(settings.at("serverPort"), "18080");
    EXPECT_EQ(settings.at("isLoggingEnabled"), "0");
    EXPECT_EQ(settings.at("deviceName"), "Line 3");
    EXPECT_EQ(settings.at("enablePeriodicScan"), "1");
    EXPECT_EQ(settings.at("scanInterval"), "30");
    EXPECT_EQ(settings.at("logLocation"), "usb");
}

// As with provisioning, a malformed command line exits 2, and a directory or file that cannot be
// used exits 1.
TEST_F(CliInside, BundleUsageAndFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string err;  // the end of standard error
    };
    const std::string exportUsage = "Usage: main --export-bundle <file|-> [--work-dir <path>]\n";
    const std::string importUsage = "Usage: main --import-bundle <file|-> [--work-dir <path>]\n";
    // In "--export-bundle --work-dir ." the dot is taken as the directory, which leaves no file
    // name and gives the short message. A second file name, a --work-dir without a value or an
    // unknown option gives the usage line instead. Where the work directory is missing, the import
    // is given "{}" and must still report the directory, not the bundle.
    const std::vector<Case> cases = {
        {{"--import-bundle"}, "", 2, "Give a file to read, or '-'.\n"},
        {{"--export-bundle"}, "", 2, "Give a file to write, or '-'.\n"},
        {{"--export-bundle", "--work-dir", "."}, "", 2, "Give a file to write, or '-'.\n"},
        {{"--export-bundle", "a.json", "b.json"}, "", 2, exportUsage},
        {{"--export-bundle", "a.json", "--work-dir"}, "", 2, exportUsage},
        {{"--import-bundle", "--force", "a.json"}, "", 2, importUsage},
        {{"--export-bundle", "-", "--work-dir", "/nonexistent/dir"},
         "",
         1,
         "Cannot enter '/nonexistent/dir': No such file or directory\n"},
        {{"--import-bundle", "-", "--work-dir", "/nonexistent/dir"},
         "{}",
         1,
         "Cannot enter '/nonexistent/dir': No such file or directory\n"},
        {{"--export-bundle", "no-such-dir/out.json"}, "", 1, "Cannot write 'no-such-dir/out.json'.\n"},
        {{"--import-bundle", "missing.json"}, "", 1, "Cannot read 'missing.json'.\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args, c.input);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exitCode, c.exitCode) << what;
        // The size check has to come first: the sizes are unsigned, so with a shorter output the
        // subtraction would wrap around and compare would throw for a position past the end.
        EXPECT_TRUE(r.err.size() >= c.err.size() &&
                    r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << what << "\n"
            << r.err;
        // Standard output is where a bundle goes when the file is "-", so messages about a
        // malformed command line must stay out of it.
        if (c.exitCode == 2) {
            EXPECT_EQ(r.out, "") << what;
        }
        EXPECT_EQ(r.out.find("talvekBundle"), std::string::npos) << what;
    }

    // The three inputs are no data at all, text that is not JSON, and valid JSON without the
    // talvekBundle marker. They must fail with the same prefix and without the completion line.
    for (const std::string bad : {"", "not json", "{\"settings\": {}}"}) {
        RunResult r = run({"--import-bundle", "-"}, bad);
        EXPECT_EQ(r.exitCode, 1) << bad;
        EXPECT_NE(r.err.find("Import failed: "), std::string::npos) << bad << "\n" << r.err;
        EXPECT_EQ(r.out.find("Import complete."), std::string::npos) << bad;
    }
}

// A value that would start another setting in the saved record is refused wherever it arrives on
// its own, and nothing of the run is kept.
TEST_F(CliInside, SettingValuesThatWouldInjectAnotherAreRefused) {
    // Each row names one setting twice, by its command line option and by its key in a bundle,
    // because both ways in must refuse the value for the same reason. The 257 byte name is one
    // byte over the limit.
    const struct {
        std::string option, key, value, why;
    } cases[] = {
        {"--device-name", "deviceName", "North;model=Forged", "holds a ';' or a control character"},
        {"--device-name", "deviceName", "North\nmodel=Forged", "holds a ';' or a control character"},
        {"--server-ip", "serverIP", "127.0.0.1;serverPort=1", "holds a ';' or a control character"},
        {"--device-name", "deviceName", std::string(257, 'x'), "longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that the 257 byte value does not flood the failure output.
        SCOPED_TRACE(c.key + "=" + c.value.substr(0, 40));
        // The log interval of 15 is valid by itself. It is there to show that one bad value stops
        // the whole run, because the export below must still give 60.
        RunResult p = run({"--provision", c.option, c.value, "--log-interval", "15"});
        EXPECT_EQ(p.exitCode, 1) << p.out << p.err;
        EXPECT_EQ(p.err, c.option + " " + c.why + ".\nProvisioning failed.\n");
        // Each inner pair begins with a string, so the library builds objects and not arrays. dump
        // escapes the line break in the second row, so the bundle stays valid JSON and the control
        // character reaches the program only once it is parsed.
        RunResult i =
            run({"--import-bundle", "-"},
                nlohmann::json{{"talvekBundle", 1}, {"settings", {{c.key, c.value}, {"logInterval", "15"}}}}.dump());
        EXPECT_EQ(i.exitCode, 1) << i.out << i.err;
        EXPECT_NE(i.err.find("Import failed: settings value of " + c.key + " " + c.why), std::string::npos) << i.err;
        // Looks for the traces a forged value would leave: port 1 from the address row, a model of
        // "Forged" from the name rows. The model is exported under deviceInfo and not under
        // settings, hence the second export.
        const nlohmann::json settings = exportedSettings();
        EXPECT_EQ(settings.at("logInterval"), "60");
        EXPECT_EQ(settings.at("serverPort"), "8000");
        EXPECT_EQ(settings.at("deviceName"), "TalvekC");
        EXPECT_EQ(nlohmann::json::parse(run({"--export-bundle", "-"}).out).at("deviceInfo").at("model"),
                  "Talvek-C v2.0");
    }
}

// Settings travel from dir_ to standard output and to files, and from there into two new
// directories. The first export is the reference that the later ones are compared with.
TEST_F(CliInside, BundleExportThenImport) {
    ASSERT_EQ(run({"--provision", "--device-name", "Press 7", "--server-port", "18081", "--wifi", "0"}).exitCode, 0);

    // To standard output: the bundle alone, so it can be read back.
    RunResult toStdout = run({"--export-bundle", "-"});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    // Asserted and not merely expected, because back() on an empty string is undefined.
    ASSERT_FALSE(toStdout.out.empty());
    EXPECT_EQ(toStdout.out.back(), '\n');
    nlohmann::json bundle = nlohmann::json::parse(toStdout.out);
    EXPECT_EQ(bundle.at("talvekBundle"), 1);
    EXPECT_EQ(bundle.at("deviceName"), "Press 7");

    // To a file, with the directory before or after the file name.
    WorkDir elsewhere;
    // The program starts in a different directory, and the relative file name is looked up under
    // dir_ below. This fixes the rule that the name is resolved after entering --work-dir.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--export-bundle", "out.json", "--work-dir", dir_.str()},
                                               {"--export-bundle", "--work-dir", dir_.str(), "out2.json"}}) {
        RunResult r = runProgram(args, elsewhere.str());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string name = args[1] == "out.json" ? "out.json" : "out2.json";
        EXPECT_NE(r.err.find("Wrote " + name + ".\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("talvekBundle"), std::string::npos) << "the bundle goes to the file only";
        std::ifstream in(dir_.path() / name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(nlohmann::json::parse(text).at("settings"), bundle.at("settings"));
        // The parse above throws on empty text, so back() has a character to look at. The line
        // break that ends the output on a terminal or pipe must be absent from a file.
        EXPECT_NE(text.back(), '\n') << "no line break is added to a file";
    }

    // Into a fresh directory from standard input, and from a file.
    WorkDir target;
    // Feeds the text of the first export in unchanged. Exporting from the target and comparing the
    // settings closes the round trip.
    RunResult imported =
        runProgram({"--import-bundle", "-", "--work-dir", target.str()}, elsewhere.str(), toStdout.out);
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(imported.out.find("Import complete.\n"), std::string::npos);
    RunResult back = runProgram({"--export-bundle", "-", "--work-dir", target.str()}, elsewhere.str());
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(back.out).at("settings"), bundle.at("settings"));

    WorkDir fromFile;
    // An absolute path is used because the program starts in a new directory without --work-dir.
    // The bundle is read from dir_, while its settings are saved in the current directory.
    RunResult r = runProgram({"--import-bundle", (dir_.path() / "out.json").string()}, fromFile.str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = runProgram({"--export-bundle", "-"}, fromFile.str());
    EXPECT_EQ(nlohmann::json::parse(r.out).at("settings").at("serverPort"), "18081");
}

// Joins the two modes with a real shell pipe, so anything beyond the bundle on the exporter's
// standard output would reach the importer.
TEST_F(CliInside, ExportPipesIntoImport) {
    ASSERT_EQ(run({"--provision", "--device-name", "Piped", "--log-interval", "15"}).exitCode, 0);
    WorkDir target;
    const std::string program = talvek_test::emulatorPrefix() + shellQuote(programPath());
    std::string pipeline = program + " --export-bundle - --work-dir " + shellQuote(dir_.str()) + " 2>/dev/null | " +
                           program + " --import-bundle - --work-dir " + shellQuote(target.str()) + " >/dev/null 2>&1";
    // A shell pipeline returns the status of its last command, so this checks the import only.
    // Whether the export delivered the right data is checked by the settings that follow.
    EXPECT_EQ(std::system(pipeline.c_str()), 0);
    RunResult r = runProgram({"--export-bundle", "-"}, target.str());
    auto settings = nlohmann::json::parse(r.out).at("settings");
    EXPECT_EQ(settings.at("deviceName"), "Piped");
    EXPECT_EQ(settings.at("logInterval"), "15");
}

// Asking for help prints every mode's usage and builds nothing: no files, no listener.
TEST_F(CliInside, HelpPrintsTheUsageOfEveryModeAndStartsNothing) {
    // The full server would announce itself with "Serving on". Both spellings share one directory,
    // so the check that it is empty also covers what the previous spelling left.
    for (const char* help : {"--help", "-h"}) {
        RunResult r = runProgram({help}, dir_.str(), "", {}, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_EQ(r.err, "") << help;
        for (const char* mode : {"Usage: main ", "  main --provision [options]", "  main --export-bundle <file|->",
                                 "  main --import-bundle <file|->", "  main --help | -h"}) {
            EXPECT_NE(r.out.find(mode), std::string::npos) << help << ": " << mode << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("Serving on"), std::string::npos) << help;
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << help << ": something was written";
    }
}

// An accounts file that exists but cannot be used is refused by provisioning with the advice line,
// and left as it was; a FIFO in its place does not hang.
TEST_F(CliInside, ProvisionRefusesAnUnusableAccountsFile) {
    // The lambdas below hold this path by reference, so it has to outlive the cases that keep
    // them.
    const std::string auth = (dir_.path() / "auth.json").string();
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    // Returns an action that is run later, once the previous case has been cleared away. The text
    // is captured by value because the argument may be a temporary that is gone by then.
    auto write = [&](const std::string& text) {
        return [&auth, text] { std::ofstream(auth, std::ios::binary) << text; };
    };
    // The "garbage" row passes its length of 10 explicitly: without it the string would end at the
    // first of its two zero bytes. A failed assertion in the FIFO row leaves only that lambda, so
    // the loop goes on with the failure recorded.
    std::vector<Case> cases = {
        {"truncated", write("{\"accounts\":[{\"username\":\"admin\",\"password_hash\":\"pbkdf2$2")},
        {"garbage", write(std::string("\x89PNG\r\n\x1a\n\0\0", 10))},
        {"empty", write("")},
        {"wrong type", write("{\"accounts\":[{\"username\":\"admin\",\"enabled\":\"yes\"}]}")},
        {"directory", [&] { std::filesystem::create_directory(auth); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(auth.c_str(), 0600), 0); }},
    };
    for (const auto& [name, text] : kDamagedAccountsFiles) cases.push_back({name, write(text)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all copes with a file, a directory or a FIFO, and a path that does not exist is
        // no error, as on the first pass.
        std::filesystem::remove_all(auth);
        c.make();
        // Only a regular file is read. Opening the FIFO for reading would block this test, since
        // nothing writes to it.
        const std::string before = std::filesystem::is_regular_file(auth) ? [&] {
            std::ifstream in(auth, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }() : std::string();
        RunResult r =
            runProgram({"--provision", "--admin-password", "Plant-42"}, dir_.str(), "", {}, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("[Auth] Load config failed: auth.json: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("move it away and run --provision"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Provisioning failed.\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Provisioning complete."), std::string::npos);
        // The directory and the FIFO have an empty "before" and are passed over. The empty file
        // has one too, so it is let in by name: it must still be there and still be empty.
        if (!before.empty() || c.name == "empty") {
            std::ifstream in(auth, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
        }
        EXPECT_FALSE(temporaryLeftBeside(auth));
    }
    // Moved away, as the advice says, provisioning starts a new file.
    std::filesystem::remove_all(auth);
    RunResult r = run({"--provision", "--admin-password", "Plant-42"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(canLogin("admin", "Plant-42"));
}

// Where nothing can be written (Logs a file, Logs/Config a file or a dangling link), provisioning
// and import exit 1 and never say they are complete.
TEST_F(CliInside, OneShotModesFailWhereNothingCanBeSaved) {
    const std::string bundle = R"({"talvekBundle":1,"settings":{"deviceName":"Imported"}})";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"Logs a file", [](const std::filesystem::path& d) { std::ofstream(d / "Logs") << "x"; }},
        {"Logs/Config a file",
         [](const std::filesystem::path& d) {
             std::filesystem::create_directories(d / "Logs");
             std::ofstream(d / "Logs" / "Config") << "x";
         }},
        {"Logs/Config a dangling link",
         [](const std::filesystem::path& d) {
             std::filesystem::create_directories(d / "Logs");
             // The link's target is relative to Logs, where nothing called "gone" exists.
             // Logs/Config is therefore present as a name but leads to no directory.
             std::filesystem::create_symlink("gone", d / "Logs" / "Config");
         }},
    };
    // Each case gets a directory of its own, so one obstacle cannot affect the next. Provisioning
    // and import then run against the same obstacle, which the first of them must not clear away.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir work;
        c.make(work.path());
        RunResult p = runProgram({"--provision", "--device-name", "Provisioned"}, work.str());
        EXPECT_EQ(p.exitCode, 1) << p.out << p.err;
        EXPECT_NE(p.err.find("Provisioning failed.\n"), std::string::npos) << p.err;
        EXPECT_EQ(p.out.find("Provisioning complete."), std::string::npos) << p.out;
        RunResult i = runProgram({"--import-bundle", "-"}, work.str(), bundle);
        EXPECT_EQ(i.exitCode, 1) << i.out << i.err;
        EXPECT_NE(i.err.find("Import failed: the settings could not be saved\n"), std::string::npos) << i.err;
        EXPECT_EQ(i.out.find("Import complete."), std::string::npos) << i.out;
    }
}

// A full disk: a small tmpfs mounted inside this test's own mount namespace (propagation private).
// Provisioning and import that cannot write exit 1, and what was saved before is what is read after.
TEST_F(CliInside, OneShotModesFailOnAFullDisk) {
    // Propagation is made private first, so that the tmpfs does not spread to other mount
    // namespaces. It is mounted over dir_, so every run of this fixture then works within its 1
    // MiB.
    const std::string mount =
        "mount --make-rprivate / && mount -t tmpfs -o size=1m talvek-full " + shellQuote(dir_.str());
    ASSERT_EQ(std::system(mount.c_str()), 0);
    // Unmounts on every way out, including a failed assertion. It is created only after the mount
    // succeeded, and as a local it is destroyed before the fixture's dir_.
    struct Unmount {
        std::string dir;
        ~Unmount() { std::system(("umount " + shellQuote(dir)).c_str()); }
    } unmount{dir_.str()};
    // Has to succeed while there is still room, because "Before" is the value that must survive
    // the failed runs.
    ASSERT_EQ(run({"--provision", "--device-name", "Before"}).exitCode, 0);
    // Fill what is left.
    {
        std::ofstream filler(dir_.path() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes 4096 byte blocks until the stream reports a failure. The enclosing block then
        // closes the file before the program is started.
        while (filler.write(block.data(), block.size())) {}
    }
    RunResult p = run({"--provision", "--device-name", "After"});
    EXPECT_EQ(p.exitCode, 1) << p.out << p.err;
    EXPECT_NE(p.err.find("Provisioning failed.\n"), std::string::npos) << p.err;
    // A separate run with only a password, so that the failure to write auth.json shows up by
    // itself and not behind a failure to save settings.
    RunResult a = run({"--provision", "--admin-password", "Plant-42"});
    EXPECT_EQ(a.exitCode, 1) << a.out << a.err;
    EXPECT_NE(a.err.find("[Auth] Cannot write config file: auth.json\n"), std::string::npos) << a.err;
    RunResult i = run({"--import-bundle", "-"}, R"({"talvekBundle":1,"settings":{"deviceName":"Imported"}})");
    EXPECT_EQ(i.exitCode, 1) << i.out << i.err;
    EXPECT_NE(i.err.find("Import failed: the settings could not be saved\n"), std::string::npos) << i.err;
    EXPECT_EQ(i.out.find("Import complete."), std::string::npos);

    // Makes room again before the export. The name must be "Before", not "After" or "Imported",
    // and the failed password run must not have left a partial auth.json.
    std::filesystem::remove(dir_.path() / "filler");
    EXPECT_EQ(exportedSettings().at("deviceName"), "Before");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "auth.json"));
}

// A bundle on standard input larger than the bound is refused without being held whole.
TEST_F(CliInside, ImportRefusesAnOversizedBundle) {
    // 3u << 20 is 3145728 characters, about three times the limit of 1048576 bytes. The text is
    // valid JSON with the right marker, so its size is what gets it refused.
    const std::string huge = "{\"talvekBundle\":1,\"x\":\"" + std::string(3u << 20, 'a') + "\"}";
    RunResult r = run({"--import-bundle", "-"}, huge);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Import failed: bundle is larger than 1048576 bytes\n"), std::string::npos) << r.err;
}

}  // namespace
