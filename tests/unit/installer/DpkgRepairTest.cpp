/*
 * Runs Installer::repairInterruptedDpkg against a temporary dpkg admin directory whose status file
 * and updates journal each test writes itself. Commands are not executed: the static record
 * callback, which finds the fixture through current, logs each line, runs any effect registered
 * for that exact text, and, when mendNamed is set, drops the packages the line names from the
 * status file. Each test then checks the recorded lines, the return value and the captured output;
 * one test reads DpkgState directly to check its listing limit.
 */
#include "installer/DpkgRepair.h"
#include "installer/DpkgState.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "TestOutput.h"

namespace {

namespace fs = std::filesystem;

// A dpkg admin directory of our own, and a stand-in for the commands: it
// records each line and lets the test decide what dpkg's files look like after it.
class DpkgRepairTest : public testing::Test {
protected:
    void SetUp() override {
        // The pid keeps concurrent test processes that share TempDir apart; remove_all first
        // clears anything an earlier run left under the same name.
        dir = fs::path(testing::TempDir()) / ("zorvi-dpkg-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "updates");
        // record is static, so it reaches the fixture only through this pointer, which TearDown
        // clears again.
        current = this;
    }
    void TearDown() override {
        fs::remove_all(dir);
        current = nullptr;
    }

    struct Package {
        std::string name, status;
    };
    // Truncates and rewrites the whole file, so an effect that calls it replaces the database
    // rather than adding stanzas to it.
    void writeStatus(const std::vector<Package>& packages, const std::string& extra = "") {
        std::ofstream f(dir / "status");
        // Stanzas dpkg-query reads without a warning; pending triggers name one.
        for (auto& p : packages)
            f << "Package: " << p.name << "\nStatus: " << p.status << "\nPriority: optional\n"
              << "Maintainer: stand-in\nArchitecture: all\nVersion: 1.0\n"
              << (p.status.ends_with("triggers-pending") ? "Triggers-Pending: ldconfig\n" : "")
              << "Description: stand-in\n a continuation line\n\n";
        f << extra;
    }
    // Whether a file here counts as pending depends on its name: tmp.i is ignored, while 0000 and
    // 0001 are counted as two entries.
    void journal(const std::string& name) { std::ofstream(dir / "updates" / name) << "Package: x\n"; }

    CStringView path() const { return CStringView::fromCString(pathText.c_str()); }

    bool repair() {
        pathText = dir.string();
        bool ok = false;
        log = captureStdout([&] { ok = Installer::repairInterruptedDpkg(path(), record); });
        return ok;
    }

    // Always reports success, so whether a repair worked is judged only by the status file
    // afterwards: with no effect registered, a half-installed package stays so and repair()
    // returns false. The effect runs before mend.
    static bool record(CStringView line) {
        std::string text(line.data(), line.size());
        current->commands.push_back(text);
        auto effect = current->effects.find(text);
        if (effect != current->effects.end()) effect->second();
        if (current->mendNamed) current->mend(text);
        return true;
    }

    // Like a reinstall that succeeds: every package the line names is installed.
    void mend(const std::string& line) {
        // Keeps a package only if the line lacks its name with a space on both sides, so pkg10 is
        // not taken for pkg100; the space after the last name comes from kKeep.
        std::vector<Package> left;
        for (const Package& p : packages)
            if (line.find(" " + p.name + " ") == std::string::npos) left.push_back(p);
        packages = left;
        writeStatus(packages);
    }

    static inline DpkgRepairTest* current = nullptr;
    fs::path dir;
    std::string pathText;
    std::string log;
    std::vector<std::string> commands;
    std::map<std::string, std::function<void()>> effects;
    bool mendNamed = false;
    std::vector<Package> packages; // what mend() starts from
};

const std::string kConfigure = "dpkg --force-confdef --force-confold --configure -a";
const std::string kKeep = " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

// Only settled states and dpkg's scratch file: nothing is run and nothing is printed.
TEST_F(DpkgRepairTest, AConsistentDatabaseRunsNothing) {
    writeStatus({{"quillet", "install ok installed"},
                 {"verdanta", "purge ok not-installed"},
                 {"qd-flash", "deinstall ok config-files"},
                 {"zlinker", "hold ok installed"}});
    journal("tmp.i"); // dpkg's scratch file, not a pending entry
    EXPECT_TRUE(repair());
    EXPECT_EQ(commands, std::vector<std::string>{});
    EXPECT_EQ(log, "");
}

TEST_F(DpkgRepairTest, AMissingDatabaseHasNothingToRepair) {
    // Set directly instead of through repair(), which would overwrite pathText with dir.
    pathText = (dir / "absent").string();
    bool ok = false;
    captureStdout([&] { ok = Installer::repairInterruptedDpkg(path(), record); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(commands.empty());
}

TEST_F(DpkgRepairTest, PendingJournalIsFinishedByConfigureAll) {
    writeStatus({{"quillet", "install ok installed"}});
    journal("0000");
    journal("0001");
    // Emptying the journal is what configure -a is expected to achieve; the log must still report
    // the two entries found before it ran.
    effects[kConfigure] = [&] { fs::remove(dir / "updates" / "0000"), fs::remove(dir / "updates" / "0001"); };
    EXPECT_TRUE(repair());
    EXPECT_EQ(commands, std::vector<std::string>{kConfigure});
    EXPECT_NE(log.find("journal=2"), std::string::npos) << log;
}

TEST_F(DpkgRepairTest, HalfStatesAreConfiguredAndHalfInstalledOnesReinstalled) {
    writeStatus({{"qd-log-mqtt", "install ok half-configured"},
                 {"mosquitto", "install ok unpacked"},
                 {"python3", "install reinstreq half-installed"},
                 {"zlinker", "install ok triggers-pending"},
                 {"corastel", "install ok installed"}});
    // Like the real one: configure -a finishes all but the half-installed package.
    effects[kConfigure] = [&] {
        writeStatus({{"qd-log-mqtt", "install ok installed"},
                     {"mosquitto", "install ok installed"},
                     {"python3", "install reinstreq half-installed"},
                     {"zlinker", "install ok installed"}});
    };
    // Only the package still half-installed after configure -a is reinstalled, in a second
    // command.
    const std::string reinstall = "apt-get -qy install --reinstall python3" + kKeep;
    effects[reinstall] = [&] { writeStatus({{"python3", "install ok installed"}}); };
    EXPECT_TRUE(repair());
    EXPECT_EQ(commands, (std::vector<std::string>{kConfigure, reinstall}));
}

TEST_F(DpkgRepairTest, ARemovalCutOffIsFinishedNotUndone) {
    // The selection decides the action: purge becomes --purge and deinstall becomes --remove, both
    // forcing past reinstreq, and neither package is reinstalled.
    writeStatus({{"quillet", "purge ok half-installed"}, {"verdanta", "deinstall reinstreq half-installed"}});
    const std::string purge = "dpkg --force-remove-reinstreq --purge quillet";
    const std::string remove = "dpkg --force-remove-reinstreq --remove verdanta";
    effects[remove] = [&] {
        writeStatus({{"quillet", "purge ok half-installed"}, {"verdanta", "deinstall ok config-files"}});
    };
    EXPECT_FALSE(repair()); // the purge did nothing here: quillet is still half-installed
    EXPECT_EQ(commands, (std::vector<std::string>{kConfigure, purge, remove}));
    EXPECT_NE(log.find("still not consistent"), std::string::npos) << log;
}

TEST_F(DpkgRepairTest, AFailedReinstallFailsTheRepair) {
    writeStatus({{"python3", "install ok half-installed"}});
    EXPECT_FALSE(repair());
    EXPECT_EQ(commands, (std::vector<std::string>{kConfigure, "apt-get -qy install --reinstall python3" + kKeep}));
}

TEST_F(DpkgRepairTest, NamesThatAreNoPackageNamesNeverReachTheShell) {
    // dpkg refuses such a database; nothing of it reaches a command line.
    writeStatus({{"x;reboot", "install ok half-installed"}, {"Upper", "install reinstreq installed"}});
    // The return value is not checked; only that no line, not even configure -a, was issued.
    repair();
    EXPECT_EQ(commands, std::vector<std::string>{});
}

TEST_F(DpkgRepairTest, ManyHalfInstalledPackagesAreListedUpToTheLimitAndAllCounted) {
    std::vector<Package> many;
    many.reserve(20);
    for (int i = 0; i < 20; ++i) many.push_back({"pkg" + std::to_string(i), "install reinstreq half-installed"});
    writeStatus(many);
    Installer::DpkgState state;
    pathText = dir.string();
    state = Installer::DpkgState::read(path());
    EXPECT_EQ(state.reinstall.total, 20u);
    EXPECT_EQ(state.reinstall.count, Installer::DpkgState::kMaxListed);
    std::set<std::string> listed(std::begin(state.reinstall.names), std::end(state.reinstall.names));
    EXPECT_EQ(listed.size(), Installer::DpkgState::kMaxListed); // in dpkg's order, each once
    for (const std::string& name : listed) EXPECT_EQ(name.rfind("pkg", 0), 0u) << name;
    // Without mendNamed no command changes the file, so the packages remain half-installed.
    EXPECT_FALSE(repair()); // the stand-in mended nothing
}

TEST_F(DpkgRepairTest, EveryNameIsRunHoweverManyAndHoweverLong) {
    // 40 names of 60 characters: more than a list holds, more than a line takes.
    for (int i = 0; i < 40; ++i) {
        std::string name = "pkg" + std::to_string(100 + i);
        packages.push_back({name + std::string(60 - name.size(), 'x'), "install reinstreq half-installed"});
    }
    writeStatus(packages);
    // A copy, because mend() removes each package from packages as soon as a line names it.
    std::vector<Package> all = packages;
    mendNamed = true;
    EXPECT_TRUE(repair()) << log;
    // With about 100 characters of fixed text per reinstall line, one under 1024 holds at most 15
    // names of 61 characters with their spaces, so 40 names need at least three lines after
    // configure -a.
    ASSERT_GT(commands.size(), 3u);
    EXPECT_EQ(commands[0], kConfigure);
    for (const Package& p : all) {
        int runs = 0;
        for (size_t i = 1; i < commands.size(); ++i) {
            EXPECT_LT(commands[i].size(), 1024u);
            EXPECT_EQ(commands[i].rfind("apt-get -qy install --reinstall ", 0), 0u) << commands[i];
            runs += commands[i].find(" " + p.name + " ") != std::string::npos;
        }
        EXPECT_EQ(runs, 1) << p.name;
    }
}

} // namespace
