// The serial-core operations outside the interrupt handler: resources
// (request/release/config/verify), startup and shutdown, line settings, modem
// lines and transmitter state.
#include "DriverTest.h"

#include <algorithm>
#include <cstring>

namespace {

using Trace = std::vector<std::string>;

// Every PortTest starts with the module loaded, and with the trace and call list emptied after the
// load. So expectations list only what the test itself caused.
class PortTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // A failed load aborts SetUp here, and no test body runs.
        ASSERT_NO_FATAL_FAILURE(load());
        sim::clearTrace();
        sim::state().calls.clear();
    }
};

// ---- resources -------------------------------------------------------------

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 6, 0)

TEST_F(PortTest, RequestPortClaimsTheWindowAsBCM2835AndMapsIt) {
    // The records from the fixture's load are kept, since only the trace and the calls were
    // cleared.
    const sim::State& s = sim::state();
    ASSERT_EQ(s.regionRequests.size(), 1u);
    EXPECT_EQ(s.regionRequests[0].start, 0x20215040u);
    // The region is 0x30 bytes starting at the port's mapbase, and the mapping has the same span.
    EXPECT_EQ(s.regionRequests[0].size, 0x30u);
    EXPECT_EQ(s.regionRequests[0].name, "BCM2835");
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0].function, kMapFunction);
    EXPECT_EQ(s.mappings[0].phys, 0x20215040u);
    EXPECT_EQ(s.mappings[0].size, 0x30u);
    EXPECT_NE(port->membase, nullptr);
    EXPECT_TRUE(s.errors.empty());
}

TEST_F(PortTest, ReleasePortReleasesTheRegionThenUnmaps) {
    ops().release_port(port);
    // Release is the reverse of request: the region goes first, then the mapping.
    EXPECT_EQ(sim::state().calls, (std::vector<std::string>{"release_mem_region", "iounmap"}));
    EXPECT_TRUE(sim::state().regions.empty());
    EXPECT_FALSE(sim::state().mapped);
    // Put it back for the unload.
    ASSERT_EQ(ops().request_port(port), 0);
}

TEST_F(PortTest, BusyRegionIsReportedAndMapsNothing) {
    ops().release_port(port);
    // This flag makes the next request_mem_region fail.
    sim::state().fail.regionBusy = true;
    sim::state().calls.clear();
    EXPECT_EQ(ops().request_port(port), -EBUSY);
    // A busy region stops the request before any mapping is attempted.
    EXPECT_EQ(sim::state().calls, (std::vector<std::string>{"request_mem_region"}));
    ASSERT_EQ(sim::state().errors.size(), 1u);
    EXPECT_EQ(sim::state().errors[0].text, "Memory region busy\n");
    // Errors are logged against the module's device, not with a bare printk.
    EXPECT_EQ(sim::state().errors[0].dev, &moduleDevice()->dev);
    sim::state().fail.regionBusy = false;
    ASSERT_EQ(ops().request_port(port), 0);
}

TEST_F(PortTest, MappingFailureReleasesTheRegionAndIsReported) {
    ops().release_port(port);
    sim::state().fail.mapFails = true;
    sim::state().calls.clear();
    EXPECT_EQ(ops().request_port(port), -EBUSY);
    // After a failed map, the region already claimed is released again before returning -EBUSY.
    EXPECT_EQ(sim::state().calls, (std::vector<std::string>{"request_mem_region", kMapFunction, "release_mem_region"}));
    EXPECT_TRUE(sim::state().regions.empty());
    ASSERT_EQ(sim::state().errors.size(), 1u);
    EXPECT_EQ(sim::state().errors[0].text, "Unable to map registers\n");
    EXPECT_EQ(sim::state().errors[0].dev, &moduleDevice()->dev);
    sim::state().fail.mapFails = false;
    ASSERT_EQ(ops().request_port(port), 0);
}

TEST_F(PortTest, FailedConfigurationLeavesThePortWithoutType) {
    // The module is reloaded with the region busy from the start.
    unload();
    EXPECT_EQ(sim::state().problems, none());
    sim::reset();
    sim::state().fail.regionBusy = true;
    // The load still succeeds: a failed configuration only leaves the type unset, unlike a failed
    // add.
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(port->type, unsigned(PORT_UNKNOWN));
    EXPECT_EQ(port->membase, nullptr);
    // type() returns null for an unknown type, so the port shows no name.
    EXPECT_EQ(ops().type(port), nullptr);
    EXPECT_TRUE(sim::state().mappings.empty());
    ASSERT_EQ(sim::state().errors.size(), 1u);
    EXPECT_EQ(sim::state().errors[0].text, "Memory region busy\n");
}

TEST_F(PortTest, ConfigPortActsOnlyOnTheTypeRequest) {
    ops().release_port(port);
    port->type = PORT_UNKNOWN;
    sim::state().calls.clear();

    // Neither an empty flag set nor the IRQ flag alone requests resources or sets a type.
    ops().config_port(port, 0);
    ops().config_port(port, UART_CONFIG_IRQ);
    EXPECT_TRUE(sim::state().calls.empty());
    EXPECT_EQ(port->type, unsigned(PORT_UNKNOWN));

    // Only the TYPE bit triggers request_port, and then sets type 110.
    ops().config_port(port, UART_CONFIG_TYPE | UART_CONFIG_IRQ);
    EXPECT_EQ(port->type, 110u);
    EXPECT_TRUE(sim::state().mapped);
}

TEST_F(PortTest, ConfigPortKeepsTheTypeUnsetWhenTheRequestFails) {
    ops().release_port(port);
    port->type = PORT_UNKNOWN;
    sim::state().fail.mapFails = true;
    ops().config_port(port, UART_CONFIG_TYPE);
    // A failed request keeps PORT_UNKNOWN. So the retry below, with mapping allowed again, sets
    // the type.
    EXPECT_EQ(port->type, unsigned(PORT_UNKNOWN));
    sim::state().fail.mapFails = false;
    ops().config_port(port, UART_CONFIG_TYPE);
    EXPECT_EQ(port->type, 110u);
}

#else

// The window is the platform resource's, mapped for the device's life.
TEST_F(PortTest, RequestAndReleasePortLeaveTheDevicesMappingAlone) {
    // On these kernels release_port and request_port do not touch the mapping, which stays for the
    // device's life.
    ops().release_port(port);
    EXPECT_TRUE(sim::state().mapped);
    EXPECT_EQ(ops().request_port(port), 0);
    EXPECT_TRUE(sim::state().calls.empty());
    EXPECT_EQ(port->type, 110u);
}

#endif

TEST_F(PortTest, TypeIsNamedOnlyForPortType110) {
    EXPECT_STREQ(ops().type(port), "BCM2835_uart");
    port->type = 111;
    // Any other type, here 111, gets no name.
    EXPECT_EQ(ops().type(port), nullptr);
    // The type is restored, so unload sees the port as configured.
    port->type = 110;
}

// Builds a serial_struct that agrees with the port record: type 110, interrupt 29, memory I/O, and
// base 0x20215040.
serial_struct matchingSettings() {
    serial_struct ser = {};
    ser.type = 110;
    ser.irq = 29;
    ser.io_type = UPIO_MEM;
    // The hub's register address, which the simulated kernel never dereferences.
    ser.iomem_base = reinterpret_cast<unsigned char*>(uintptr_t{0x20215040}); // NOLINT(performance-no-int-to-ptr)
    return ser;
}

TEST_F(PortTest, VerifyPortAcceptsThePortsOwnSettings) {
    serial_struct ser = matchingSettings();
    EXPECT_EQ(ops().verify_port(port, &ser), 0);
}

TEST_F(PortTest, VerifyPortRejectsAnyOtherInterruptIoTypeOrBase) {
    // Each case starts from a fresh copy and changes a single field, so each -EINVAL comes from
    // that one field.
    serial_struct ser = matchingSettings();
    ser.irq = 30;
    EXPECT_EQ(ops().verify_port(port, &ser), -EINVAL);

    ser = matchingSettings();
    ser.io_type = 0;
    EXPECT_EQ(ops().verify_port(port, &ser), -EINVAL);

    ser = matchingSettings();
    // A base only 4 bytes off is already rejected; the address has to match exactly.
    ser.iomem_base += 4;
    EXPECT_EQ(ops().verify_port(port, &ser), -EINVAL);
}

TEST_F(PortTest, VerifyPortRejectsAPortOfAnotherType) {
    serial_struct ser = matchingSettings();
    // Even settings that match are rejected while the port itself has no known type.
    port->type = PORT_UNKNOWN;
    EXPECT_EQ(ops().verify_port(port, &ser), -EINVAL);
    port->type = 110;
}

TEST_F(PortTest, OperationsTableLeavesTheUnusedSlotsEmpty) {
    const uart_ops& o = ops();
    EXPECT_EQ(o.throttle, nullptr);
    EXPECT_EQ(o.unthrottle, nullptr);
    EXPECT_EQ(o.send_xchar, nullptr);
    EXPECT_EQ(o.flush_buffer, nullptr);
    EXPECT_EQ(o.set_ldisc, nullptr);
    EXPECT_EQ(o.pm, nullptr);
    EXPECT_EQ(o.ioctl, nullptr);
    // These four may do nothing but must exist, unlike the slots checked null above.
    for (auto slot : {o.stop_tx, o.start_tx, o.stop_rx, o.enable_ms}) EXPECT_NE(slot, nullptr);
    EXPECT_NE(o.tx_empty, nullptr);
    EXPECT_NE(o.set_mctrl, nullptr);
    EXPECT_NE(o.get_mctrl, nullptr);
    EXPECT_NE(o.break_ctl, nullptr);
    EXPECT_NE(o.startup, nullptr);
    EXPECT_NE(o.shutdown, nullptr);
    EXPECT_NE(o.set_termios, nullptr);
    EXPECT_NE(o.release_port, nullptr);
    EXPECT_NE(o.request_port, nullptr);
    EXPECT_NE(o.config_port, nullptr);
    EXPECT_NE(o.verify_port, nullptr);
}

// ---- startup and shutdown --------------------------------------------------

TEST_F(PortTest, StartupClearsTheFifosRequestsTheInterruptThenEnables) {
    // Startup first turns the UART off and masks its interrupts. It writes the FIFO value to IIR,
    // requests the interrupt, and only then enables interrupts and the UART.
    EXPECT_EQ(ops().startup(port), 0);
    EXPECT_EQ(sim::trace(), (Trace{"w CNTL 0x0", "w IER 0x0", "w IIR 0xc6", "w IER 0x7", "w CNTL 0x3"}));
    ASSERT_EQ(sim::state().irqRequests.size(), 1u);
    const sim::IrqRequest& r = sim::state().irqRequests[0];
    // The three accesses before the request are the CNTL, IER and IIR writes. So the handler
    // cannot run against an enabled UART that is not yet set up.
    EXPECT_EQ(r.accessesBefore, 3u) << "the interrupt is requested with the UART off";
    EXPECT_EQ(r.irq, 29u);
    EXPECT_NE(r.handler, nullptr);
    EXPECT_EQ(r.flags, unsigned(IRQF_SHARED)) << "the aux interrupt is shared with the SPI controllers";
    EXPECT_EQ(r.name, "BCM2835_uart");
    EXPECT_EQ(r.dev, port);
    // close() frees the interrupt again, so the teardown's unload does not find it held.
    close();
}

TEST_F(PortTest, StartupFailureLeavesTheUartDisabled) {
    sim::state().fail.requestIrq = -EBUSY;
    EXPECT_EQ(ops().startup(port), -EBUSY);
    // On a failed request the trace stops after the three setup writes, so neither interrupts nor
    // the UART get enabled.
    EXPECT_EQ(sim::trace(), (Trace{"w CNTL 0x0", "w IER 0x0", "w IIR 0xc6"}));
    // Nothing is left for shutdown to free.
    EXPECT_FALSE(sim::state().irqHeld);
}

TEST_F(PortTest, ShutdownSwitchesTheInterruptsOffTurnsTheUartOffAndFreesTheInterrupt) {
    ASSERT_EQ(ops().startup(port), 0);
    sim::clearTrace();
    close();
    // Shutdown reverses startup: interrupts off, UART off, FIFO value written, then the interrupt
    // freed.
    EXPECT_EQ(sim::trace(), (Trace{"w IER 0x0", "w CNTL 0x0", "w IIR 0xc6"}));
    for (const sim::Access& a : sim::state().regs.log)
        EXPECT_TRUE(a.portLocked && a.irqsOff) << "against the handler, which may run on the shared line";
    EXPECT_EQ(sim::state().irqFrees, 1);
    EXPECT_FALSE(sim::state().irqHeld);
}

TEST_F(PortTest, PortCanBeOpenedAgainAfterClose) {
    ASSERT_EQ(open(), 0);
    close();
    ASSERT_EQ(open(), 0);
    close();
    // Each open requests the interrupt once and each close frees it once; an unbalanced pair would
    // show here.
    EXPECT_EQ(sim::state().irqRequests.size(), 2u);
    EXPECT_EQ(sim::state().irqFrees, 2);
}

// 0xCE in the extra control register would switch the receiver off and both
// automatic flow controls on. An open without tcsetattr must still receive.
TEST_F(PortTest, OpenWithoutTcsetattrLeavesReceiverAndTransmitterOn) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> cntl;
    for (const std::string& t : sim::trace())
        if (t.rfind("w CNTL", 0) == 0) cntl.push_back(t);
    ASSERT_FALSE(cntl.empty());
    EXPECT_EQ(cntl.back(), "w CNTL 0x3");
    // Only off and 0x3 are allowed, so no value that would turn the receiver off appears at any
    // point.
    for (const std::string& t : cntl) EXPECT_TRUE(t == "w CNTL 0x0" || t == "w CNTL 0x3") << t;
    close();
}

// The core calls set_mctrl as it adds the port, before startup has the
// interrupt: only startup and shutdown switch the UART on and off.
TEST_F(PortTest, SetMctrlNeverSwitchesTheUartOn) {
    unload();
    EXPECT_EQ(sim::state().problems, none());
    sim::reset();
    ASSERT_NO_FATAL_FAILURE(load());
    for (const std::string& t : sim::trace())
        EXPECT_TRUE(t.rfind("w CNTL", 0) && t.rfind("w IER", 0)) << t << " before any open";

    for (bool opened : {false, true}) {
        if (opened) {
            ASSERT_EQ(open(), 0);
        }
        sim::clearTrace();
        // The values cover no lines, the usual DTR and RTS, and every bit set.
        for (unsigned mctrl : {0u, unsigned(TIOCM_DTR | TIOCM_RTS), 0xffffu})
            locked([&] { ops().set_mctrl(port, mctrl); });
        EXPECT_TRUE(sim::trace().empty()) << (opened ? "open" : "closed");
    }
    close();
}

// Bit 7 is the CTS line (active low); bit 5, read before, is "transmit
// FIFO full" and made CTS come and go with the traffic.
TEST_F(PortTest, GetMctrlReportsCtsWhenTheCtsLineBit7IsLow) {
    sim::state().regs.set(sim::STAT, 0);
    // STAT 0 means bit 7 is low, so CTS is reported.
    EXPECT_EQ(ops().get_mctrl(port), unsigned(TIOCM_CTS));
    sim::state().regs.set(sim::STAT, 0x80);
    EXPECT_EQ(ops().get_mctrl(port), 0u);
    // Bit 5 and a FIFO level are set, yet CTS is still reported, because only bit 7 counts.
    sim::state().regs.set(sim::STAT, 0x20 | 0x08000000); // FIFO full, level 8
    EXPECT_EQ(ops().get_mctrl(port), unsigned(TIOCM_CTS));
    // Never carrier, DSR or ring, whatever the other bits say.
    sim::state().regs.set(sim::STAT, ~0x80u);
    EXPECT_EQ(ops().get_mctrl(port), unsigned(TIOCM_CTS));
    sim::state().regs.set(sim::STAT, ~0u);
    EXPECT_EQ(ops().get_mctrl(port), 0u);
}

// Bit 9 of the extra status register, "transmitter done". Not the line
// status register: reading it would clear an overrun the handler has yet to
// count (bit 0x10 there is reserved and never says empty).
TEST_F(PortTest, TxEmptyReportsTemtWhenTheTransmitterIsDone) {
    const std::pair<uint32_t, unsigned> cases[] = {
        {0x200, TIOCSER_TEMT},
        {0x302, TIOCSER_TEMT},
        {0x0f0f0200, TIOCSER_TEMT},
        {0x100, 0},
        {0x10, 0},
        {~0x200u, 0},
        {0x00, 0},
    };
    // LSR holds a non-zero value, but the trace below shows it is never read.
    sim::state().regs.set(sim::LSR, 0x62);
    // Pairs rather than structured bindings, which a lambda may capture only from C++20 on and
    // clang 14 (clang-tidy) does not support.
    for (const auto& c : cases) {
        sim::state().regs.set(sim::STAT, c.first);
        sim::clearTrace();
        locked([&] { EXPECT_EQ(ops().tx_empty(port), c.second) << "STAT " << c.first; });
        // tx_empty reads STAT exactly once and writes nothing.
        EXPECT_EQ(sim::trace(), (Trace{"r STAT"}));
    }
}

TEST_F(PortTest, StartTxEnablesTheTransmitInterruptThenSetsEightBits) {
    locked([&] { ops().start_tx(port); });
    // The transmit interrupt is enabled first, then eight-bit framing is written.
    EXPECT_EQ(sim::trace(), (Trace{"w IER 0x7", "w LCR 0x3"}));
}

TEST_F(PortTest, EmptyOperationsTouchNoRegister) {
    locked([&] {
        ops().stop_tx(port);
        ops().stop_rx(port);
        ops().enable_ms(port);
        // Both a break request (-1) and its end (0) are ignored.
        ops().break_ctl(port, -1);
        ops().break_ctl(port, 0);
    });
    EXPECT_TRUE(sim::trace().empty());
}

// ---- line settings -----------------------------------------------------------

struct Speed {
    const char* name;
    tcflag_t cbaud;
    // Used only when cbaud is BOTHER; the named speeds leave it 0.
    speed_t speed; // for BOTHER
    // The BAUD value expected in the trace.
    uint32_t divisor;
};

class SetTermiosTest : public PortTest, public ::testing::WithParamInterface<Speed> {};

ktermios termiosFor(tcflag_t cflag, speed_t speed = 0) {
    ktermios t = {};
    // CREAD and CLOCAL are always set, so the receiver and modem-line handling stay out of each
    // case.
    t.c_cflag = cflag | CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = speed;
    return t;
}

Trace settingsTrace(uint32_t divisor) {
    char baud[32];
    std::snprintf(baud, sizeof baud, "w BAUD 0x%x", divisor);
    // Only the BAUD entry varies. Set_termios turns the UART off, writes the FIFO value and 8
    // bits, writes the divisor, then turns it back on.
    return {"w CNTL 0x0", "w IIR 0xc6", "w LCR 0x3", baud, "w CNTL 0x3"};
}

TEST_P(SetTermiosTest, WritesTheDivisorUnderTheLockWithInterruptsOff) {
    ktermios t = termiosFor(GetParam().cbaud | CS8, GetParam().speed);
    ops().set_termios(port, &t, nullptr);
    EXPECT_EQ(sim::trace(), settingsTrace(GetParam().divisor));
    for (const sim::Access& a : sim::state().regs.log) {
        EXPECT_TRUE(a.portLocked);
        EXPECT_TRUE(a.irqsOff);
    }
    // The lock is dropped and interrupts restored when set_termios returns.
    EXPECT_FALSE(port->lock.locked);
    EXPECT_FALSE(sim::state().irqsOff);
}

// The divisors fit clock / (8 * baud) - 1 rounded down with the 250 MHz clock. For example,
// 250000000 / (8 * 115200) is 271.27, giving 270, and 31250 gives exactly 999. B0 runs at 9600,
// hence 3254.
INSTANTIATE_TEST_SUITE_P(Speeds, SetTermiosTest,
                         ::testing::Values(Speed{"B115200", B115200, 0, 270}, Speed{"B57600", B57600, 0, 541},
                                           Speed{"B9600", B9600, 0, 3254}, Speed{"B0", B0, 0, 3254},
                                           Speed{"B921600", B921600, 0, 32}, Speed{"B4000000", B4000000, 0, 6},
                                           Speed{"BOTHER31250", BOTHER, 31250, 999}),
                         [](const ::testing::TestParamInfo<Speed>& info) { return std::string(info.param.name); });

// What tcgetattr reads back is what the line does: 8N1, no flow control.
TEST_F(PortTest, SetTermiosRunsAndReportsEightNoneOne) {
    for (tcflag_t framing : {tcflag_t{CS7 | PARENB | CSTOPB | CRTSCTS}, tcflag_t{CS5 | PARENB | PARODD | CMSPAR},
                             tcflag_t{CS8 | CSTOPB}}) {
        // Seven or five bits, parity, two stop bits and CRTSCTS are all asked; HUPCL must survive.
        ktermios asked = termiosFor(B115200 | framing | HUPCL);
        ktermios old = termiosFor(B57600 | CS8);
        ktermios oldCopy = old;
        sim::clearTrace();
        ops().set_termios(port, &asked, &old);
        EXPECT_EQ(sim::trace(), settingsTrace(270));
        // Everything but the speed and HUPCL is rewritten to CS8 without parity, stop-bit or flow
        // flags.
        EXPECT_EQ(asked.c_cflag, B115200 | CS8 | CREAD | CLOCAL | HUPCL) << std::oct << framing;
        EXPECT_EQ(asked.c_ospeed, 115200u);
        // The old termios is compared byte for byte, so set_termios must never write to it.
        EXPECT_EQ(std::memcmp(&old, &oldCopy, sizeof old), 0);
    }
}

// The core waits this long for the FIFO to drain on close and tcdrain: at
// least the time 8 characters take at the speed set, plus slack.
TEST_F(PortTest, DrainTimeoutFollowsTheSpeed) {
    for (speed_t baud : {478u, 9600u, 115200u, 921600u}) {
        // Seven bits with parity make a 10-bit frame, the same as 8N1.
        ktermios t = termiosFor(BOTHER | CS7 | PARENB, baud);
        ops().set_termios(port, &t, nullptr);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
        uint64_t bound = uint64_t{port->frame_time} * port->fifosize + 20 * NSEC_PER_MSEC;
#else
        uint64_t bound = jiffies_to_nsecs(port->timeout);
#endif
        // Eight characters of 10 bits each: at 9600 baud, that is 8333333 ns.
        uint64_t fifo = 8ull * 10 * NSEC_PER_SEC / baud;
        EXPECT_GE(bound, fifo) << baud << " baud";
        // The bound may exceed the FIFO time by at most the core's 20 ms slack plus one jiffy of
        // rounding.
        EXPECT_LE(bound, fifo + 20 * NSEC_PER_MSEC + NSEC_PER_SEC / HZ) << baud << " baud";
    }
    // Set_termios must not change the clock rate.
    EXPECT_EQ(port->uartclk, 250000000u);
}

// The divisor is 16 bits: the speed is limited to clock / 8 (divisor 0) and
// clock / (8 * 65536) rounded up, and the speed used goes back into the
// termios, so that the caller sees what the line runs at.
struct Limit {
    const char* name;
    tcflag_t cbaud;
    speed_t asked;
    // The BAUD value expected in the trace.
    uint32_t divisor;
    // The speed the termios must report afterwards.
    speed_t used;
};

class SpeedLimitTest : public PortTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(SpeedLimitTest, DivisorStaysInSixteenBitsAndTheUsedSpeedIsWrittenBack) {
    ktermios t = termiosFor(GetParam().cbaud | CS8, GetParam().asked);
    ops().set_termios(port, &t, nullptr);
    EXPECT_EQ(sim::trace(), settingsTrace(GetParam().divisor));
    EXPECT_LE(GetParam().divisor, 0xffffu);
    // Both the raw output speed and the decoded baud rate must show the speed actually used.
    EXPECT_EQ(t.c_ospeed, GetParam().used);
    EXPECT_EQ(tty_termios_baud_rate(&t), GetParam().used);
}

// With no old termios, too high a speed clamps to divisor 0 and too low a speed to 478. At 478,
// 250000000 / (8 * 478) - 1 is 65375.57, so the divisor is 65375. 0000001 is the B50 code.
INSTANTIATE_TEST_SUITE_P(Speeds, SpeedLimitTest,
                         ::testing::Values(Limit{"Above2pow29", BOTHER, speed_t{1} << 29, 0, 31249999},
                                           Limit{"Above2pow30", BOTHER, speed_t{1} << 30, 0, 31249999},
                                           Limit{"Above40M", BOTHER, 40000000, 0, 31249999},
                                           Limit{"Below100", BOTHER, 100, 65375, 478},
                                           Limit{"B50", 0000001, 0, 65375, 478},
                                           Limit{"B115200", B115200, 0, 270, 115200},
                                           Limit{"Exact31250", BOTHER, 31250, 999, 31250}),
                         [](const ::testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

TEST_F(PortTest, SpeedOutOfReachFallsBackToTheOldSpeed) {
    ktermios t = termiosFor(BOTHER | CS8, 10);
    ktermios old = termiosFor(B57600 | CS8);
    // With an old termios present, 10 baud is not clamped: the old 57600 is used instead, giving
    // divisor 541.
    ops().set_termios(port, &t, &old);
    EXPECT_EQ(sim::trace(), settingsTrace(541));
    EXPECT_EQ(tty_termios_baud_rate(&t), 57600u);
}

TEST_F(PortTest, HangUpRunsAt9600AndKeepsB0) {
    ktermios t = termiosFor(B0 | CS8);
    ops().set_termios(port, &t, nullptr);
    EXPECT_EQ(sim::trace(), settingsTrace(3254));
    // The hardware gets 9600, but the termios keeps B0.
    EXPECT_EQ(t.c_cflag & CBAUD, unsigned(B0)) << "B0 asks to hang up; it is not a speed to rewrite";
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 6, 0)

// ---- clock rate changes --------------------------------------------------------

constexpr uint32_t kTxDone = 0x200;

// Before: transmit interrupt off, the FIFO drained at the old rate (a
// start_tx meanwhile sends nothing). After: the divisor for the new rate,
// transmission on. An abandoned change keeps the rate.
TEST_F(PortTest, ClockChangeHoldsTransmissionAndReprogramsTheDivisor) {
    ASSERT_EQ(open(), 0);
    ktermios t = termiosFor(B115200 | CS8);
    ops().set_termios(port, &t, nullptr);
    // Fields: the new rate, whether the change is abandoned, the BAUD write expected, and the
    // clock the port must report afterwards.
    struct Change {
        unsigned long rate;
        bool abort;
        const char* divisor;
        unsigned long clockAfter;
    };
    // Going from 250 to 500 MHz at 115200, 500000000 / (8 * 115200) - 1 gives 541 (0x21d). The
    // abandoned change back keeps 0x21d, and the completed one gives 270 (0x10e).
    for (Change c :
         {Change{500000000, false, "w BAUD 0x21d", 500000000}, Change{250000000, true, "w BAUD 0x21d", 500000000},
          Change{250000000, false, "w BAUD 0x10e", 250000000}}) {
        sim::clearTrace();
        // Two STAT reads return 0x100, not done, and the third returns kTxDone. So the wait sleeps
        // twice.
        sim::state().regs.queue(sim::STAT, {0x100, 0x100});
        sim::state().regs.set(sim::STAT, kTxDone);
        // Each sleep calls start_tx. The trace shows its LCR write, but not the IER write it makes
        // at other times, so the transmit interrupt stays off until the divisor is written.
        sim::state().onSleep = [&](unsigned long) { locked([&] { ops().start_tx(port); }); };
        // NOTIFY_OK is returned even for an abandoned change.
        EXPECT_EQ(sim::changeClockRate(c.rate, c.abort), NOTIFY_OK);
        EXPECT_EQ(sim::trace(),
                  (Trace{"w IER 0x5", "r STAT", "w LCR 0x3", "r STAT", "w LCR 0x3", "r STAT", c.divisor, "w IER 0x7"}))
            << c.rate << (c.abort ? " abandoned" : "");
        EXPECT_EQ(port->uartclk, c.clockAfter);
    }
    // Every register access in the three changes is made under the port lock with interrupts off.
    for (const sim::Access& a : sim::state().regs.log) EXPECT_TRUE(a.portLocked && a.irqsOff) << a.target;
    // The drain finished each time, so no timeout warning was logged.
    EXPECT_TRUE(sim::state().warnings.empty());
    close();
}

// A closed port's registers are left alone; the next open runs at the new rate.
TEST_F(PortTest, ClockChangeWhileClosedTakesEffectOnOpen) {
    EXPECT_EQ(sim::changeClockRate(500000000), NOTIFY_OK);
    // A closed port is neither read nor written, and the notifier does not sleep.
    EXPECT_TRUE(sim::trace().empty());
    EXPECT_EQ(sim::state().sleptUs, 0u);
    ktermios t = termiosFor(B115200 | CS8);
    ASSERT_EQ(open(t), 0);
    std::vector<std::string> trace = sim::trace();
    // The open at 115200 uses the new 500 MHz clock: 541, or 0x21d.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "w BAUD 0x21d"), trace.end());
    close();
}

// A transmitter that never finishes does not hold the clock framework:
// the wait ends after twice the FIFO's time at the speed, and says so.
TEST_F(PortTest, ClockChangeWaitsForTheDrainOnlySoLong) {
    ktermios t = termiosFor(B9600 | CS8);
    ASSERT_EQ(open(t), 0);
    // STAT stays 0x100, so the transmitter never reports done.
    sim::state().regs.set(sim::STAT, 0x100);
    EXPECT_EQ(sim::changeClockRate(500000000), NOTIFY_OK);
    // Worked: 2 * 9 characters * 10 bits at 9600 baud is 18750 us. The check below allows 100 us
    // of overshoot.
    const unsigned long fifoUs = 2ul * 9 * 10 * USEC_PER_SEC / 9600; // FIFO and shifter, twice
    EXPECT_GE(sim::state().sleptUs, fifoUs);
    EXPECT_LE(sim::state().sleptUs, fifoUs + 100);
    // Exactly one warning reports that the wait timed out.
    EXPECT_EQ(sim::state().warnings.size(), 1u);
    close();
}

#endif

} // namespace
