"""A whole hub upgraded in emulation: Debian's Pi kernel and root on QEMU's
raspi0, our packages as a hub gets them, the procedure asked for by the client
in the hub, real apt and dpkg against the signed repository on the SD card,
the firmware sent through ttyaux to the chip stand-in, the real reboot, and
the hub checked on its next boot. Each test writes its figures to
WORK/<test>/figures.json (docs/hub.md)."""
import json
import os
import random
import re
import unittest

import archive
import standins
from hub import NETWORK_MEMORY, Cut, Hub
from prepare import firmware
from zorvitest import procedures as plan

# Bounds of a boot, in host seconds: a hub that hangs is found by its silent
# console long before (hub.py); these only need to hold a slow hub on a
# loaded machine (a check boot took more than 300 s beside three other hubs).
PROCEDURE_BOOT = 1500  # a boot that runs a procedure (about 2 minutes on an idle machine)
CHECK_BOOT = 600
PROCEDURES = {"upgrade": ("migration_upgrade", plan.MIGRATION), "erase-upgrade": ("erase_upgrade", plan.ERASE)}
FLASHED = re.compile(
    r"qd-zw-flash: (?:no image, )?(\d+) bytes written, network memory (\w+), in ([\d.]+) s \((\d+) bytes/s\)"
)
BANNER = re.compile(r"=== (.*) ===$")
REFUSAL = "image not signed for this chip"
# Where a power cut is aimed: the console record that starts its countdown
# (a step's notification names the step that starts; dpkg's status lines; the
# chip's hello), a pattern on its fields, host seconds after it, and the
# stand-in whose postinst waits for the cut.
MOMENTS = {
    "idle": ("ready", "", 0, None),
    "after-pin-file": ("json", '"key":"install_tunnel"', 2, None),
    "after-source-list": ("json", '"key":"stop_zwave_services"', 2, None),
    "unpack": ("dpkg", r"^status: zipgateway(:\w+)?: half-installed", 0, None),
    "postinst": ("dpkg", r"^status: qd-log-mqtt(:\w+)?: half-configured", 1, "qd-log-mqtt"),
    "flash": ("chip", r"^hello ", 0.5, None),
    "cleanup": ("json", '"key":"cleanup"', 0, None),
    "reboot": ("json", '"key":"reboot"', 3, None),
}
RANDOM_SPAN = 110  # host seconds after the request: about the procedure's length
PROGRAM = "/usr/sbin/zorvi-upgrade"
# The erase upgrade's first request is cut by a restart of the service while
# this stand-in's postinst waits (its step: install_mqtt_logger).
RESTARTED_IN = ("qd-log-mqtt", "apt-get -qy install qd-log-mqtt")
WRITTEN = {
    "/etc/apt/preferences.d/zorvi-upgrade": "pin",
    "/etc/apt/sources.list.d/verdanta.list": "list",
    "/etc/apt/trusted.gpg.d/verdanta.gpg": "keyring",
}


def raw(boot):
    return [obj["raw"] for _, obj in boot.json()]


def packages(boot):
    found = {}
    for fields in boot.all("pkg"):
        name, version, status = fields.split()
        found[name] = (version, status)
    return found


def processes(boot, label):
    """The service's processes a boot recorded under label: {role: fields}."""
    found = {}
    for fields in boot.all("proc"):
        if fields.startswith(label + " "):
            found[fields.split()[2]] = fields.split()
    return found


def files(boot):
    return {path: state for state, path in (f.split() for f in boot.all("file"))}


class HubTest(unittest.TestCase):
    def setUp(self):
        self.hub = None

    def tearDown(self):
        if self.hub is not None:
            self.hub.close()

    def assertBootClean(self, boot):
        self.assertEqual(boot.trouble(), [], "kernel trouble on the console\n" + (boot.stuck or ""))
        if boot.stuck:
            self.fail(boot.stuck)
        self.assertEqual(boot.all("error"), [], boot.tail())
        self.assertTrue(boot.all("end"), "the hub's test client did not finish:\n" + boot.tail())
        self.assertTrue(boot.ended, "the hub neither rebooted nor powered off:\n" + boot.tail())

    def assertLookedInto(self, boot):
        """A hub whose client went silent once it had reported everything was
        found stuck, looked into and switched off."""
        self.assertEqual(boot.all("error"), [], boot.tail())
        self.assertTrue(boot.all("end") and boot.all("hang"), boot.tail())
        self.assertTrue(boot.stuck, "a silent hub not found stuck:\n" + boot.tail())
        self.assertFalse(boot.ended, "the hub ended by itself")
        self.assertLess(boot.seconds, CHECK_BOOT, "switched off only at the boot's deadline")
        with open(os.path.join(self.hub.work, "stuck-%d.txt" % boot.number), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), boot.stuck)
        # An idle hub's CPU is in the kernel's idle loop: named from its symbols.
        self.assertRegex(boot.stuck, r"\n +\d+ x \w+\+0x[0-9a-f]+ \[svc32\]")
        # The kernel answered each SysRq key: the client's sleep among all
        # tasks, and the blocked ones (none).
        self.assertRegex(boot.stuck, r"SysRq p \(.*\): \d+ console lines\n(  .*\n)*.*PC is at ")
        self.assertRegex(boot.stuck, r"SysRq t \(.*\): \d+ console lines\n(  .*\n)*.*task:sleep ")
        self.assertRegex(boot.stuck, r"SysRq w \(.*\): \d+ console lines\n.*Show Blocked State")
        self.assertEqual(boot.trouble(), [], "kernel trouble on the console (the SysRq answers are none)")

    def request(self, command, options=""):
        """Boots the hub, which asks for command and follows it; returns the boot."""
        boot = self.hub.boot(command, PROCEDURE_BOOT, options=options)
        self.assertBootClean(boot)
        # The old hub's Z-Wave services ran under svscan when it was asked.
        self.assertEqual(len(boot.all("running")), 2, boot.tail())
        for line in boot.all("running"):
            self.assertRegex(line, r": up \(pid \d+\) \d+ seconds$")
        return boot

    def assertFollowed(self, boot, command, until=None):
        """The client saw the replayed idle, its answer, then every step's
        notification in order (up to until's, the failed step), and exited
        as it should."""
        name, steps = PROCEDURES[command]
        seen = raw(boot)
        self.assertEqual(seen[0], "nfy;idle;;;")
        self.assertRegex(seen[1], r"^rsp;\d+;true;$")
        expected = plan.notifications(name, steps)
        if until is None:
            self.assertEqual(seen[2:], expected)
            self.assertEqual(boot.one("client").split()[1:], ["exit", "0"])
        else:
            stop = expected.index(plan.notification(name, steps, until)) + 1
            self.assertEqual(seen[2:], expected[:stop] + ["nfy;idle;;;"])
            self.assertEqual(boot.one("client").split()[1:], ["exit", "1"])

    def assertServiceAndModule(self, check):
        self.assertEqual(json.loads(check.one("status"))["raw"], "nfy;idle;;;")
        self.assertEqual(check.one("module").split()[0::2], ["ttyaux", "Live"])
        # ttyS0 is ttyaux's (major 205, minor 65), not the 8250's (major 4).
        self.assertEqual(check.one("ttyS"), "ttyS 205 65")
        self.assertRegex(
            check.one("dkms"), r"^ttyaux/[\d.]+, %s, armv6l: installed$" % re.escape(self.hub.artifacts["release"])
        )

    def assertUpgraded(self, check, banners_of, repairs=False, journal=True):
        """The end state of a procedure. repairs: the service may have mended
        dpkg before the procedure (returned); journal: the boot before's
        journal, the commands run, is there to check."""
        found = packages(check)
        for name, version in standins.NEW_VERSIONS.items():
            self.assertEqual(found.get(name), (version, "ii"), name)
        for gone in ("qd-flash",):
            self.assertNotIn(found.get(gone, ("", "pn"))[1], ("ii", "rc"), gone + " is not purged")
        self.assertLessEqual(set(standins.MARKED_AUTO), set(check.all("auto")))
        present = files(check)
        self.assertEqual(present["/etc/apt/preferences.d/zorvi-upgrade"], "absent")
        self.assertEqual(present["/etc/apt/trusted.gpg.d/verdanta.gpg"], "present")
        self.assertEqual(present["/etc/verdanta/verdanta.conf"], "absent", "purged with its configuration")
        self.assertEqual(present["/etc/quillet/quillet.conf"], "absent", "purged with its configuration")
        self.assertEqual(check.one("source"), archive.NEW_LIST.strip())
        self.assertEqual(check.one("signer"), self.hub.artifacts["new_key"])
        for line in check.all("svstat"):
            self.assertRegex(line, r": up \(pid \d+\) \d+ seconds$")
        self.assertEqual(len(check.all("svstat")), 2)
        self.assertServiceAndModule(check)
        # The new quillet's step upgraded the service; the newer package's
        # program is what runs now (not a deleted file).
        self.assertEqual(found.get("zorvi-upgrade"), (self.hub.artifacts["newer"], "ii"))
        running = processes(check, "check")
        self.assertEqual(sorted(running), ["backend", "frontend", "launcher"])
        for role, fields in running.items():
            self.assertEqual(fields[11:], [PROGRAM], role)
        if not journal:
            return []
        # What the service ran, from its journal of the boot before.
        banners = [m.group(1) for m in map(BANNER.search, check.all("log")) if m]
        commands = plan.commands(banners_of)
        mended = banners[: max(len(banners) - len(commands), 0)] if repairs else []
        self.assertEqual(banners[len(mended) :], commands)
        return mended

    def upgraded(self, command, options="", repairs=False, then_hang=False):
        """Asks for command, follows it to the reboot and checks the hub on its
        next boot, the chip holding the new firmware. Returns both boots and
        the journal's commands before the procedure's (repairs: allowed). With
        then_hang, the check boot's client goes silent once it reported: the
        hub must be found stuck and looked into (assertLookedInto)."""
        boot = self.request(command, options)
        self.assertFollowed(boot, command)
        if then_hang:
            check = self.hub.boot("check", CHECK_BOOT, options="hub.then=hang")
            self.assertLookedInto(check)
        else:
            check = self.hub.boot("check", CHECK_BOOT)
            self.assertBootClean(check)
        mended = self.assertUpgraded(check, PROCEDURES[command][1], repairs=repairs)
        self.assertSelfUpgraded(boot, check)
        self.assertEqual(self.hub.chip("firmware.bin"), firmware())
        return boot, check, mended

    def assertSelfUpgraded(self, boot, check):
        """The procedure upgraded its own service without a restart: the same
        processes from the request to the reboot step, their program file
        replaced under them; after the reboot, another file runs."""
        before, during = processes(boot, "before"), processes(boot, "during")
        self.assertEqual(
            {r: f[3] for r, f in during.items()},
            {r: f[3] for r, f in before.items()},
            "the service restarted during its procedure",
        )
        for role, fields in during.items():
            self.assertEqual(fields[10:], [before[role][10], PROGRAM, "(deleted)"], role)
        for role, fields in processes(check, "check").items():
            self.assertNotEqual(fields[10], before[role][10], role)

    def flashes(self, check):
        return [FLASHED.search(line) for line in check.all("log") if FLASHED.search(line)]

    def figures(self, name, boot, check):
        """Boot to ready, each step, the procedure, the service's CPU share
        and memory, the flasher's rate; written beside the test's SD card."""
        events = [(t, obj) for t, obj in boot.json() if obj["type"] == "progress"]
        steps = [(a["key"], round(tb - ta, 2)) for (ta, a), (tb, _) in zip(events, events[1:])]
        procedure = events[-1][0] - events[0][0]
        before, during = processes(boot, "before"), processes(boot, "during")
        self.assertEqual(sorted(before), ["backend", "frontend", "launcher"])
        self.assertEqual(sorted(during), sorted(before))
        # From the request to the start of the reboot step; CPU time from
        # schedstat's nanoseconds (the ticks are 10 ms).
        interval = float(during["launcher"][1]) - float(before["launcher"][1])
        cpu = {role: (int(during[role][9]) - int(before[role][9])) / 1e9 for role in during}
        flashes = self.flashes(check)
        figures = {
            "boot_to_ready_s": float(boot.one("ready").split()[0]),
            "steps_s": steps,
            "procedure_s": round(procedure, 2),
            "service_cpu_s": {k: round(v, 3) for k, v in cpu.items()},
            "service_cpu_share_percent": round(100 * sum(cpu.values()) / interval, 3),
            "rss_pss_kb": {role: [int(during[role][7]), int(during[role][8])] for role in during},
            "ttyaux_bytes_per_s": [int(m.group(4)) for m in flashes if int(m.group(1))],
            "host_seconds": [round(boot.seconds, 1), round(check.seconds, 1)],
        }
        with open(os.path.join(self.hub.work, "figures.json"), "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=1)
        print("hub %s: %s" % (name, json.dumps(figures)), flush=True)


class UpgradeTest(HubTest):
    def test_upgrade_keeps_the_network_and_restarts_the_hub(self):
        # Its check boot also serves the look into a silent hub.
        self.hub = Hub("upgrade")
        boot, check, _ = self.upgraded("upgrade", then_hang=True)
        self.assertEqual(self.hub.chip("nvm.bin"), NETWORK_MEMORY)
        self.assertEqual([(m.group(1), m.group(2)) for m in self.flashes(check)], [(str(len(firmware())), "kept")])
        self.figures("upgrade", boot, check)
        self.hub.discard = True


class EraseUpgradeTest(HubTest):
    def test_erase_upgrade_leaves_the_chip_without_a_network(self):
        self.hub = Hub("erase-upgrade")
        boot, check, mended = self.upgraded("erase-upgrade", "hub.restart=" + RESTARTED_IN[0], repairs=True)
        self.assertRestarted(boot, mended)
        self.assertEqual(self.hub.chip("nvm.bin"), b"")
        # The bridge image with its memory erased, then the factory reset alone.
        self.assertEqual(
            [(m.group(1), m.group(2)) for m in self.flashes(check)], [(str(len(firmware())), "erased"), ("0", "erased")]
        )
        self.figures("erase-upgrade", boot, check)
        self.hub.discard = True

    def assertRestarted(self, boot, mended):
        """A first request cut by systemctl restart while a step's postinst
        waited: the step's processes ended with the old backend, the new
        service was idle; a second one cut by a stop past its timeout left
        no process of the unit; and the next request (the one followed)
        repaired dpkg and ran the procedure from its first step."""
        old, group, members, running = re.fullmatch(r"\S+ (\d+) (\d+) ?(.*) busy ?(.*)", boot.one("restart")).groups()
        self.assertTrue(members, "the step's process group %s was empty before the restart" % group)
        self.assertTrue(running, "no apt-get, dpkg or flasher ran when the service was restarted")
        new, left, busy = re.fullmatch(r"\S+ (\d+) left ?(.*) busy ?(.*)", boot.one("restarted")).groups()
        self.assertNotEqual(new, old, "the service was not restarted")
        self.assertEqual((left, busy), ("", ""), "the step's processes outlived its backend")
        self.assertEqual(json.loads(boot.one("restart-status"))["raw"], "nfy;idle;;;")
        # Stopped once more past a 1-second TimeoutStopSec: nothing of the
        # unit outlived the stop systemd reported.
        state, left, busy = re.fullmatch(r"\S+ (\S+) left ?(.*) busy ?(.*)", boot.one("stopped")).groups()
        self.assertNotEqual(state, "active")
        self.assertEqual((left, busy), ("", ""), "processes of the unit outlived its stop")
        name, steps = PROCEDURES["erase-upgrade"]
        lines = [f.split(" ", 1)[1] for f in boot.all("restart-json")]
        seen = [json.loads(line)["raw"] for line in lines if line.startswith("{")]
        expected = plan.notifications(name, steps)
        held = [key for key, _, _, command in steps if command == RESTARTED_IN[1]][0]
        stop = expected.index(plan.notification(name, steps, held)) + 1
        self.assertEqual(seen[2 : stop + 2], expected[:stop])
        self.assertNotIn(expected[-1], seen)
        self.assertNotEqual(lines[-1], "exit 0")
        # The journal: the cut request's commands up to the held one, the repair.
        commands = plan.commands(steps)
        ran = commands.index(RESTARTED_IN[1]) + 1
        self.assertEqual(mended[:ran], commands[:ran])
        self.assertTrue(mended[ran:], "the next request repaired nothing")
        print("hub restart: %s; repaired with %s" % (boot.one("restarted"), mended[ran:]), flush=True)


class PowerCutTest(HubTest):
    """The hub's power cut (QEMU killed) at a moment of the upgrade; booted
    again, it reports what the cut left, the same request completes and the
    hub ends as an uninterrupted upgrade leaves it. ZORVI_HUB_CUTS names the
    moments (MOMENTS, "forced" for all of them, "random:N"), one random cut
    by default; ZORVI_HUB_CUT_SEED replays the random ones."""

    def moments(self):
        seed = int(os.environ.get("ZORVI_HUB_CUT_SEED") or random.SystemRandom().randrange(1 << 32))
        print("hub power cuts: seed %d" % seed, flush=True)
        draw = random.Random(seed)
        for name in os.environ.get("ZORVI_HUB_CUTS", "random:1").split(","):
            if name == "forced":
                yield from ((n, MOMENTS[n]) for n in MOMENTS)
            elif name.startswith("random:"):
                for _ in range(int(name[len("random:") :])):
                    delay = round(draw.uniform(0, RANDOM_SPAN), 1)
                    yield "random-%.1fs" % delay, ("json", '"raw":"rsp;', delay, None)
            else:
                yield name, MOMENTS[name]

    def test_the_hub_comes_back_upgraded_after_a_power_cut(self):
        for n, (name, (record, pattern, delay, hold)) in enumerate(self.moments()):
            with self.subTest(cut=name):
                self.hub = Hub("cut-%d-%s" % (n, name))
                print(self.cut(Cut(name, record, pattern, delay), hold), flush=True)
                self.hub.close()
                self.hub = None

    def cut(self, cut, hold):
        """One cut and the recovery; returns its line."""
        first = self.hub.boot("upgrade", PROCEDURE_BOOT, cut=cut, options="hub.hold=" + hold if hold else "")
        self.assertEqual(first.trouble(), [], first.tail())
        self.assertIsNone(first.stuck, first.stuck)
        if not cut.name.startswith("random"):
            self.assertIsNotNone(first.cut_at, "the moment never came:\n" + first.tail())
        keys = [obj["key"] for _, obj in first.json() if obj.get("type") == "progress"]
        dpkg = [f for f in first.all("dpkg") if f.startswith("status: ")]
        # Past the reboot step's start the hub has done everything: it comes
        # up upgraded as it is, checked without a new request.
        rebooting = "reboot" in keys
        after = self.hub.boot("check" if rebooting else "upgrade", PROCEDURE_BOOT, options="hub.after=cut")
        lost = ["%s %s" % (WRITTEN[path], size) for size, path in (f.split() for f in after.all("size"))]
        # The cut boot's journal: the commands it started that the card kept.
        names = [name for _, name, _ in after.records]
        report = after.records[: names.index("checked")] if not rebooting and "checked" in names else after.records
        kept = len([f for _, name, f in report if name == "log" and BANNER.search(f)])
        audit = len(after.all("audit"))
        print(
            "hub cut %s: left %s, audit %d, journal kept %d of %d commands"
            % (cut.name, ", ".join(lost), audit, kept, len(keys)),
            flush=True,
        )
        self.assertBootClean(after)
        if rebooting:
            self.assertUpgraded(after, PROCEDURES["upgrade"][1], journal=False)
            mended, check = [], after
        else:
            self.assertFollowed(after, "upgrade")
            check = self.hub.boot("check", CHECK_BOOT)
            self.assertBootClean(check)
            mended = self.assertUpgraded(check, PROCEDURES["upgrade"][1], repairs=True)
        self.assertEqual(self.hub.chip("firmware.bin"), firmware())
        self.assertEqual(self.hub.chip("nvm.bin"), NETWORK_MEMORY)
        self.hub.discard = True
        return (
            "hub cut %s: at %s s (host) %s, running %s, dpkg %s; left %s, audit %d, journal kept %d of %d"
            " commands; recovery: %s; ready %s s after power-on; end: upgraded; %.0f s"
            % (
                cut.name,
                "%.1f" % first.cut_at if first.cut_at is not None else "none (ended first)",
                "after power-on",
                keys[-1] if keys else "no step",
                dpkg[-1][8:] if dpkg else "idle",
                ", ".join(lost),
                audit,
                kept,
                len(keys),
                "the service mended first (%s), then the request again" % "; ".join(mended)
                if mended
                else "checked as it came up"
                if rebooting
                else "the request again",
                after.one("ready").split()[0],
                first.seconds + after.seconds + (0 if check is after else check.seconds),
            )
        )


class RefusedImageTest(HubTest):
    def test_a_refused_image_stops_at_the_flash_and_a_retry_completes(self):
        self.hub = Hub("refused", refuse=REFUSAL)
        old_firmware = self.hub.chip("firmware.bin")
        failed = self.request("upgrade")
        self.assertFollowed(failed, "upgrade", until="flash_migrate_zwave_bridge")
        # The hub as docs/field-safety.md says a failed flash leaves it: the
        # steps before it done, none after it, the chip untouched, the
        # service idle and ready for another request.
        found = packages(failed)
        for name in ("qdtunnel", "mosquitto", "qd-log-mqtt", "python3", "qd-zw-flash"):
            self.assertEqual(found.get(name), (standins.NEW_VERSIONS[name], "ii"), name)
        for name in ("verdanta", "quillet", "qd-flash", "zipgateway", "zlinker", "corastel"):
            self.assertNotIn(found.get(name, ("", "pn"))[1], ("ii", "rc"), name)
        present = files(failed)
        self.assertEqual(present["/etc/apt/preferences.d/zorvi-upgrade"], "present")
        self.assertEqual(failed.one("source"), archive.NEW_LIST.strip())
        for line in failed.all("svstat"):
            self.assertRegex(line, r": down \d+ seconds, normally up$")
        self.assertTrue(any("the chip refused: " + REFUSAL in line for line in failed.all("log")))
        self.assertServiceAndModule(failed)
        self.assertEqual(self.hub.chip("firmware.bin"), old_firmware)
        self.assertEqual(self.hub.chip("nvm.bin"), NETWORK_MEMORY)

        # The chip takes the image now: the same request runs from the first step.
        self.hub.refuse = None
        self.upgraded("upgrade")
        self.assertEqual(self.hub.chip("nvm.bin"), NETWORK_MEMORY)
        self.hub.discard = True


if __name__ == "__main__":
    unittest.main()
