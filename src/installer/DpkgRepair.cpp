#include "installer/DpkgRepair.h"

#include <cstdint>
#include <cstring>

#include "installer/DpkgState.h"
#include "output/print.h"

namespace Installer {

namespace {

constexpr TemporaryStringView kConfigure = "dpkg --force-confdef --force-confold --configure -a";
constexpr TemporaryStringView kReinstall = "apt-get -qy install --reinstall";
constexpr TemporaryStringView kKeepConfiguration =
    " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
constexpr TemporaryStringView kRemove = "dpkg --force-remove-reinstreq --remove";
constexpr TemporaryStringView kPurge = "dpkg --force-remove-reinstreq --purge";

// A command line built on the stack; package names are checked before they
// get here, so nothing in it is ever interpreted by the shell.
class CommandLine {
public:
    static constexpr uint32_t kCapacity = 1024; // with the NUL byte
    explicit CommandLine(TemporaryStringView start) { (void)append(start); }
    // False, and nothing added, when the text does not fit.
    bool append(TemporaryStringView text) {
        if (length_ + text.size() >= kCapacity) return false;
        std::memcpy(text_ + length_, text.data(), text.size());
        length_ += text.size();
        text_[length_] = '\0';
        return true;
    }
    uint32_t length() const { return length_; }
    void truncate(uint32_t length) {
        length_ = length;
        text_[length_] = '\0';
    }
    CStringView view() const { return CStringView::fromCString(text_); }

private:
    char text_[kCapacity] = {};
    uint32_t length_ = 0;
};

void report(TemporaryStringView when, const DpkgState& s) {
    print("dpkg ", when, ": journal=", s.journal, " unfinished=", s.unfinished, " reinstall=", s.reinstall.total,
          " remove=", s.remove.total + s.purge.total, " unusable=", s.unusable);
}

// Runs `command` on every listed name, in as many command lines as they need.
bool runWithNames(CommandRunner run, TemporaryStringView command, const DpkgState::List& list,
                  TemporaryStringView tail = TemporaryStringView()) {
    bool ok = true;
    uint32_t next = 0;
    while (next < list.count) {
        CommandLine line(command);
        uint32_t first = next;
        for (; next < list.count; ++next) {
            uint32_t before = line.length();
            TemporaryStringView name(list.names[next], static_cast<uint32_t>(std::strlen(list.names[next])));
            if (!line.append(" ") || !line.append(name) || line.length() + tail.size() >= CommandLine::kCapacity) {
                line.truncate(before);
                break;
            }
        }
        if (next == first) { // cannot happen with checked names; never loop for ever
            print("dpkg repair: ", command, " does not fit one command line");
            return false;
        }
        (void)line.append(tail);
        ok = run(line.view()) && ok;
    }
    return ok;
}

bool listsEmpty(const DpkgState& s) { return s.purge.total + s.remove.total + s.reinstall.total == 0; }

} // namespace

bool repairInterruptedDpkg(CStringView dpkgDirectory, CommandRunner run) {
    DpkgState state = DpkgState::read(dpkgDirectory);
    if (state.clean()) return true;
    report("was interrupted", state);
    // Its own status is not decisive: what dpkg's files say afterwards is.
    (void)run(CommandLine(kConfigure).view());
    state = DpkgState::read(dpkgDirectory);
    // A round mends the names listed; more than a list holds take more rounds,
    // as long as each one mends something.
    for (uint32_t left = UINT32_MAX; !listsEmpty(state);) {
        uint32_t now = state.purge.total + state.remove.total + state.reinstall.total;
        if (now >= left) break;
        left = now;
        bool more = now > state.purge.count + state.remove.count + state.reinstall.count;
        (void)runWithNames(run, kPurge, state.purge);
        (void)runWithNames(run, kRemove, state.remove);
        (void)runWithNames(run, kReinstall, state.reinstall, kKeepConfiguration);
        state = DpkgState::read(dpkgDirectory);
        if (!more) break;
    }
    if (state.clean()) {
        print("dpkg repaired");
        return true;
    }
    report("is still not consistent", state);
    return false;
}

} // namespace Installer
