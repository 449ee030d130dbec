// The interrupt handler: whose interrupt it is (the line is shared), the
// receive loop and its overrun report, the transmit refill against the FIFO
// level, XON/XOFF, the stopped and empty cases, waking writers.
#include "DriverTest.h"

namespace {

using Trace = std::vector<std::string>;

// Values written to IIR to say which interrupt is pending; the tests OR them to make both pending.
constexpr uint32_t kIirTx = 0x02;
constexpr uint32_t kIirRx = 0x04;

// Receive FIFO level in STAT bits 19 to 16; for example, rxLevel(3) is 0x30000.
constexpr uint32_t rxLevel(uint32_t n) { return n << 16; }
// Transmit FIFO level in STAT bits 27 to 24; for example, txLevel(8) is 0x08000000.
constexpr uint32_t txLevel(uint32_t n) { return n << 24; }

// The trace entry for one byte written to IO; for example, 'A' gives "w IO 0x41". The 16-byte
// buffer fits the longest entry, "w IO 0xff".
std::string ioWrite(unsigned char c) {
    char text[16];
    std::snprintf(text, sizeof text, "w IO 0x%x", c);
    return text;
}

class InterruptTest : public DriverTest {
protected:
    // Each test starts with the port loaded and opened, and the aux status showing the UART. The
    // trace and wakeups are cleared, so only the interrupt's own accesses are compared.
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(load());
        ASSERT_EQ(open(), 0);
        sim::state().regs.auxIrq = 1; // the mini UART's bit in the aux status
        sim::clearTrace();
        sim::state().wakeups.clear();
    }

    void TearDown() override {
        // The port is closed only when startup left the interrupt requested; if load or open
        // failed, there is nothing to shut down.
        if (port && sim::state().irqHeld) close();
        DriverTest::TearDown();
    }

    // Sets the IIR value the handler reads to decide which work is pending.
    void identify(uint32_t iir) { sim::state().regs.set(sim::IIR, iir); }

    // The serial core's write path, with the port lock held.
    void write(const std::string& bytes) {
        locked([&] { sim::queueTx(port, bytes); });
    }

    // Keeps only the IO writes from the trace, dropping status reads and IER writes, so the bytes
    // sent can be compared.
    Trace sent() const {
        Trace out;
        for (const std::string& t : sim::trace())
            if (t.rfind("w IO", 0) == 0) out.push_back(t);
        return out;
    }
};

TEST_F(InterruptTest, RequestedSharedUnderTheTypeName) {
    ASSERT_FALSE(sim::state().irqRequests.empty());
    // The line is shared, so the flags must be exactly IRQF_SHARED.
    EXPECT_EQ(sim::state().irqRequests.back().flags, unsigned(IRQF_SHARED));
}

// The SPI controllers' interrupts arrive on the same line: not ours.
TEST_F(InterruptTest, NothingPendingInTheUartIsNotMine) {
    write("queued");
    identify(0xc1); // FIFOs on, bit 0 set: no interrupt pending
    EXPECT_EQ(sim::interrupt(), IRQ_NONE);
    // Only the head reads happen. There is no receive or transmit work, and all 6 queued bytes
    // stay pending.
    EXPECT_EQ(sim::trace(), irqHead());
    EXPECT_TRUE(sim::state().pushes.empty());
    EXPECT_TRUE(sim::state().wakeups.empty());
    EXPECT_EQ(sim::txPending(port), 6u);
}

// Only where the fixed mapping reaches the aux status: on a device tree it
// lies outside the window the node gives.
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 6, 0)
TEST_F(InterruptTest, AuxStatusWithoutTheUartBitIsNotMine) {
    sim::state().regs.auxIrq = 0x2; // SPI 1 only
    identify(kIirRx);
    // The handler returns IRQ_NONE before it reads IIR.
    EXPECT_EQ(sim::interrupt(), IRQ_NONE);
    EXPECT_EQ(sim::trace(), (Trace{"r AUX_IRQ"})) << "the UART's registers are not touched";
}
#endif

// ---- receive -------------------------------------------------------------------

TEST_F(InterruptTest, ReceiveReadsWhileTheFifoHoldsBytes) {
    identify(kIirRx);
    // Four status reads: levels 3, 2 and 1 give one byte each, and level 0 ends the loop. One LSR
    // read then follows for the overrun check.
    sim::state().regs.queue(sim::STAT, {rxLevel(3), rxLevel(2), rxLevel(1), rxLevel(0)});
    sim::state().regs.queue(sim::IO, {'a', 'b', 'c'});
    EXPECT_EQ(sim::interrupt(), IRQ_HANDLED);
    EXPECT_EQ(sim::trace(),
              (irqHead() + Trace{"r STAT", "r IO", "r STAT", "r IO", "r STAT", "r IO", "r STAT", "r LSR"}));
    EXPECT_EQ(sim::received(), "abc");
    EXPECT_EQ(port->icount.rx, 3u);
    EXPECT_EQ(sim::state().pushes.size(), 1u);
}

TEST_F(InterruptTest, ReceiveTakesAtMostEightBytesPerRun) {
    identify(kIirRx);
    // STAT reads 8 every time, so only the per-run limit stops the loop after 8 bytes, leaving '8'
    // and '9' queued.
    sim::state().regs.set(sim::STAT, rxLevel(8));
    sim::state().regs.queue(sim::IO, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    sim::interrupt();
    Trace expected = irqHead();
    for (int i = 0; i < 8; ++i) {
        expected.push_back("r STAT");
        expected.push_back("r IO");
    }
    expected.push_back("r LSR");
    EXPECT_EQ(sim::trace(), expected);
    EXPECT_EQ(sim::received(), "01234567");
    EXPECT_EQ(port->icount.rx, 8u);
    EXPECT_EQ(sim::state().pushes.size(), 1u);

    // The rest comes with the next interrupt.
    sim::state().regs.set(sim::STAT, 0);
    // With STAT's base value now 0 behind the two queued levels, the second run reads the two
    // remaining bytes and then stops.
    sim::state().regs.queue(sim::STAT, {rxLevel(2), rxLevel(1)});
    sim::interrupt();
    EXPECT_EQ(sim::received(), "0123456789");
    EXPECT_EQ(sim::state().pushes.size(), 2u);
}

TEST_F(InterruptTest, ReceiveKeepsTheLowEightBitsWithTheNormalFlag) {
    identify(kIirRx);
    sim::state().regs.queue(sim::STAT, {rxLevel(2), rxLevel(1)});
    // Only the low byte counts: 0xabcd41 gives 'A' (0x41), and 0xffffff00 gives 0.
    sim::state().regs.queue(sim::IO, {0xabcd41, 0xffffff00});
    sim::interrupt();
    EXPECT_EQ(sim::received(), std::string("A\0", 2));
    ASSERT_EQ(sim::state().pushes.size(), 1u);
}

TEST_F(InterruptTest, ReceiveInsertsUnderTheLockAndPushesWithoutIt) {
    identify(kIirRx);
    sim::state().regs.queue(sim::STAT, {rxLevel(2), rxLevel(1)});
    sim::state().regs.queue(sim::IO, {'x', 'y'});
    sim::interrupt();
    // Each byte is inserted with the port lock held, but the single push to the line discipline
    // happens after the lock is released.
    ASSERT_EQ(sim::state().inserted.size(), 2u);
    for (const sim::FlipChar& c : sim::state().inserted) {
        EXPECT_EQ(c.flag, TTY_NORMAL) << "no overrun reported";
        EXPECT_TRUE(c.portLocked);
    }
    ASSERT_EQ(sim::state().pushes.size(), 1u);
    EXPECT_EQ(sim::state().pushes[0].chars, "xy");
    EXPECT_FALSE(sim::state().pushes[0].portLocked);
    EXPECT_FALSE(port->lock.locked);
}

// Bytes that met a full FIFO are gone; the line discipline learns where, and
// the port's counters (TIOCGICOUNT, /proc/tty/driver) count each overrun.
TEST_F(InterruptTest, OverrunIsCountedAndFlaggedAfterTheBytesBeforeIt) {
    identify(kIirRx);
    sim::state().regs.queue(sim::STAT, {rxLevel(2), rxLevel(1), rxLevel(0)});
    sim::state().regs.queue(sim::IO, {'o', 'k'});
    // LSR reads 0x02 once, after the FIFO is drained, and that read produces the overrun entry
    // after 'o' and 'k'.
    sim::state().regs.queue(sim::LSR, {0x02});
    sim::interrupt();
    ASSERT_EQ(sim::state().inserted.size(), 3u);
    EXPECT_EQ(sim::state().inserted[0].flag, TTY_NORMAL);
    EXPECT_EQ(sim::state().inserted[1].flag, TTY_NORMAL);
    EXPECT_EQ(sim::state().inserted[2].flag, TTY_OVERRUN);
    // The overrun entry carries character 0 and is counted in icount.overrun, not in rx.
    EXPECT_EQ(sim::state().inserted[2].ch, 0);
    EXPECT_EQ(port->icount.overrun, 1u);
    EXPECT_EQ(port->icount.rx, 2u) << "the flag is no received byte";
    ASSERT_EQ(sim::state().pushes.size(), 1u);

    // The bit clears on read: the next run reports nothing more.
    sim::state().regs.queue(sim::STAT, {rxLevel(1), rxLevel(0)});
    sim::state().regs.queue(sim::IO, {'!'});
    sim::interrupt();
    EXPECT_EQ(port->icount.overrun, 1u);
    EXPECT_EQ(sim::state().inserted.back().flag, TTY_NORMAL);
}

// CREAD off: what arrives is read out of the FIFO (its interrupt would not
// stop otherwise) and dropped, overrun flag included; on again, it is passed on.
TEST_F(InterruptTest, ReceiverOffByCreadDropsInput) {
    identify(kIirRx);
    // The first pass runs with CREAD cleared and the second with it set. Each pass drains two
    // bytes and sees an overrun.
    for (bool cread : {false, true}) {
        ktermios t = defaultTermios();
        if (!cread) t.c_cflag &= ~CREAD;
        ops().set_termios(port, &t, nullptr);
        sim::state().regs.queue(sim::STAT, {rxLevel(2), rxLevel(1), rxLevel(0)});
        sim::state().regs.queue(sim::IO, {'n', 'o'});
        sim::state().regs.queue(sim::LSR, {0x02});
        sim::interrupt();
        EXPECT_EQ(sim::state().inserted.size(), cread ? 3u : 0u) << (cread ? "CREAD" : "no CREAD");
    }
    // Only the second pass reached the tty: 'n', 'o', and the 0 of its overrun entry.
    EXPECT_EQ(sim::received(), std::string("no\0", 3));
    EXPECT_EQ(sim::state().regs.queued[sim::IO / 4].size(), 0u) << "the FIFO was read out";
    // The overrun is counted in both passes, even in the one whose input was dropped.
    EXPECT_EQ(port->icount.overrun, 2u);
}

TEST_F(InterruptTest, ReceiveWithAnEmptyFifoStillPushesOnce) {
    identify(kIirRx);
    sim::interrupt();
    // STAT reads 0 at once, so IO is never read. LSR is still checked, and an empty push still
    // happens.
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"r STAT", "r LSR"}));
    ASSERT_EQ(sim::state().pushes.size(), 1u);
    EXPECT_EQ(sim::state().pushes[0].chars, "");
}

TEST_F(InterruptTest, ReceiveLevelIsBits19To16Only) {
    identify(kIirRx);
    // A full transmit FIFO and noise elsewhere: nothing to receive.
    sim::state().regs.set(sim::STAT, txLevel(8) | 0x0000ffff | 0xf0000000);
    sim::interrupt();
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"r STAT", "r LSR"}));
    EXPECT_EQ(port->icount.rx, 0u);
}

// ---- transmit -------------------------------------------------------------------

TEST_F(InterruptTest, TransmitFillsTheFreeFifoSpace) {
    write("ABCDEFGHIJKLMNOPQRST");
    identify(kIirTx);
    // Level 3 leaves 8 - 3 = 5 free slots, so 'A' to 'E' are written and 15 of the 20 bytes stay
    // pending.
    sim::state().regs.set(sim::STAT, txLevel(3));
    sim::interrupt();
    EXPECT_EQ(sim::trace(),
              (irqHead() + Trace{"r STAT", ioWrite('A'), ioWrite('B'), ioWrite('C'), ioWrite('D'), ioWrite('E')}));
    EXPECT_EQ(port->icount.tx, 5u);
    EXPECT_EQ(sim::txPending(port), 15u);
    ASSERT_EQ(sim::state().wakeups.size(), 1u);
    EXPECT_EQ(sim::state().wakeups[0].pending, 15u);
    // Writers are woken with the lock held and 15 bytes still pending.
    EXPECT_TRUE(sim::state().wakeups[0].portLocked);
}

TEST_F(InterruptTest, TransmitLevelIsBits27To24Only) {
    write(std::string(40, 'x'));
    identify(kIirTx);
    // Receive level and other bits set, transmit FIFO empty: the room is 8.
    sim::state().regs.set(sim::STAT, rxLevel(15) | 0x0000ffff | 0xf0000000);
    sim::interrupt();
    EXPECT_EQ(sent().size(), 8u);

    sim::clearTrace();
    sim::state().regs.set(sim::STAT, txLevel(5));
    sim::interrupt();
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(InterruptTest, TransmitWritesNothingWhenTheFifoIsFull) {
    write("abc");
    identify(kIirTx);
    // Levels 8, 9 and 15 all leave no room: STAT is read and nothing is written.
    for (uint32_t level : {8u, 9u, 15u}) {
        sim::clearTrace();
        sim::state().regs.set(sim::STAT, txLevel(level));
        sim::interrupt();
        EXPECT_EQ(sim::trace(), (irqHead() + Trace{"r STAT"})) << "level " << level;
    }
    EXPECT_EQ(sim::txPending(port), 3u);
    EXPECT_EQ(port->icount.tx, 0u);
}

TEST_F(InterruptTest, TransmitStopsWhenTheBufferEmptiesAndSwitchesItsInterruptOff) {
    write("hi!");
    identify(kIirTx);
    sim::interrupt();
    // There is room for 8 but only 3 are queued. After the last byte the transmit interrupt is
    // switched off with IER 0x5, and writers are woken with nothing pending.
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"r STAT", ioWrite('h'), ioWrite('i'), ioWrite('!'), "w IER 0x5"}));
    EXPECT_EQ(sim::txPending(port), 0u);
    ASSERT_EQ(sim::state().wakeups.size(), 1u);
    EXPECT_EQ(sim::state().wakeups[0].pending, 0u);
}

TEST_F(InterruptTest, TransmitTakesBytesAcrossTheBufferWrap) {
    // The buffer starts 2 bytes before its end, so 'W' and 'X' sit at the end and 'Y' and 'Z' wrap
    // around to the start.
    sim::resetTx(port, UART_XMIT_SIZE - 2);
    write("WXYZ");
    identify(kIirTx);
    sim::interrupt();
    EXPECT_EQ(sent(), (Trace{ioWrite('W'), ioWrite('X'), ioWrite('Y'), ioWrite('Z')}));
    EXPECT_EQ(sim::txPending(port), 0u);
}

TEST_F(InterruptTest, TransmitSendsTheBufferInOrderOverManyInterrupts) {
    std::string text;
    // 100 printable bytes starting at '!'; i % 90 keeps each below 0x7b.
    for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + i % 90);
    write(text);
    identify(kIirTx);
    std::string out;
    // At most 8 bytes go out per run, so 100 bytes need 13 runs: 12 runs of 8 bytes plus one of 4.
    for (int run = 0; run < 13; ++run) {
        sim::clearTrace();
        sim::interrupt();
        // substr(5) drops "w IO ", and the rest is parsed as hex.
        for (const std::string& t : sent()) out += static_cast<char>(std::stoul(t.substr(5), nullptr, 16));
    }
    EXPECT_EQ(out, text);
    EXPECT_EQ(port->icount.tx, 100u);
}

// The number of bytes queued before the run, and whether writers must be woken after the run sends
// 8.
struct Wake {
    size_t queued;
    bool woken;
};

class WakeupTest : public InterruptTest, public ::testing::WithParamInterface<Wake> {};

TEST_P(WakeupTest, WritersAreWokenOnlyBelow256Pending) {
    write(std::string(GetParam().queued, 'w'));
    identify(kIirTx);
    sim::interrupt();
    // The run sends 8 bytes, so queued - 8 remain.
    EXPECT_EQ(sim::txPending(port), GetParam().queued - 8);
    EXPECT_EQ(sim::state().wakeups.size(), GetParam().woken ? 1u : 0u);
}

// 264 queued leaves 256 pending, and no wakeup happens; 263 queued leaves 255, and writers are
// woken. The 300 and 100 cases fall on either side of that edge.
INSTANTIATE_TEST_SUITE_P(Pending, WakeupTest,
                         ::testing::Values(Wake{300, false}, Wake{264, false}, Wake{263, true}, Wake{100, true}),
                         [](const ::testing::TestParamInfo<Wake>& info) {
                             return "Queued" + std::to_string(info.param.queued);
                         });

TEST_F(InterruptTest, PendingXcharGoesOutAloneAheadOfQueuedData) {
    write("data");
    port->x_char = 0x13;
    identify(kIirTx);
    sim::interrupt();
    // The run writes only the x_char, with no STAT read and no IER change. The queued data waits
    // and no wakeup happens.
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{ioWrite(0x13)}));
    EXPECT_EQ(port->x_char, 0);
    EXPECT_EQ(port->icount.tx, 1u);
    EXPECT_EQ(sim::txPending(port), 4u);
    EXPECT_TRUE(sim::state().wakeups.empty());

    // The queued data follows in the next run.
    sim::clearTrace();
    sim::interrupt();
    EXPECT_EQ(sent(), (Trace{ioWrite('d'), ioWrite('a'), ioWrite('t'), ioWrite('a')}));
}

TEST_F(InterruptTest, PendingXcharGoesOutEvenWhileStopped) {
    sim::state().tty.stopped = 1;
    port->x_char = 0x11;
    identify(kIirTx);
    // The x_char is sent and cleared; the stop holds back only queued data.
    sim::interrupt();
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{ioWrite(0x11)}));
    EXPECT_EQ(port->x_char, 0);
}

TEST_F(InterruptTest, StoppedTtySendsNothingAndSwitchesTheTransmitInterruptOff) {
    write("abc");
    sim::state().tty.stopped = 1;
    identify(kIirTx);
    sim::interrupt();
    // The stopped tty keeps its 3 bytes, and the transmit interrupt is turned off with IER 0x5
    // rather than left firing.
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"w IER 0x5"}));
    EXPECT_EQ(sim::txPending(port), 3u);
    EXPECT_TRUE(sim::state().wakeups.empty());

    // Started again: the core calls start_tx, which switches it back on.
    sim::state().tty.stopped = 0;
    sim::clearTrace();
    locked([&] { ops().start_tx(port); });
    // start_tx writes IER 0x7 and LCR 0x3, and the next run sends the three held bytes.
    EXPECT_EQ(sim::trace(), (Trace{"w IER 0x7", "w LCR 0x3"}));
    sim::clearTrace();
    sim::interrupt();
    EXPECT_EQ(sent(), (Trace{ioWrite('a'), ioWrite('b'), ioWrite('c')}));
}

TEST_F(InterruptTest, HardwareStoppedPortSendsNothingAndSwitchesTheTransmitInterruptOff) {
    write("abc");
    port->hw_stopped = 1;
    identify(kIirTx);
    sim::interrupt();
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"w IER 0x5"}));
    EXPECT_EQ(sim::txPending(port), 3u);
    // Cleared again so that later calls see the port running.
    port->hw_stopped = 0;
}

TEST_F(InterruptTest, EmptyBufferSwitchesTheTransmitInterruptOff) {
    identify(kIirTx);
    sim::interrupt();
    // With nothing to send, the interrupt is turned off, no wakeup happens and nothing is counted.
    EXPECT_EQ(sim::trace(), (irqHead() + Trace{"w IER 0x5"}));
    EXPECT_TRUE(sim::state().wakeups.empty());
    EXPECT_EQ(port->icount.tx, 0u);
}

TEST_F(InterruptTest, ReceiveIsServedBeforeTransmitInOneRun) {
    write("t");
    identify(kIirRx | kIirTx);
    // The third STAT value, txLevel(0), is read by the transmit part and leaves room for the one
    // byte.
    sim::state().regs.queue(sim::STAT, {rxLevel(1), rxLevel(0), txLevel(0)});
    sim::state().regs.queue(sim::IO, {'r'});
    sim::interrupt();
    EXPECT_EQ(sim::trace(),
              (irqHead() + Trace{"r STAT", "r IO", "r STAT", "r LSR", "r STAT", ioWrite('t'), "w IER 0x5"}));
    ASSERT_EQ(sim::state().pushes.size(), 1u);
    // The push comes after irqHead and receive's four accesses (r STAT, r IO, r STAT, r LSR), and
    // before the transmit part's STAT read.
    EXPECT_EQ(sim::state().pushes[0].accessesBefore, irqHead().size() + 4) << "pushed before the transmit part";
    EXPECT_EQ(sim::received(), "r");
}

TEST_F(InterruptTest, EveryRegisterAccessOfARunHoldsThePortLock) {
    write(std::string(20, 'z'));
    identify(kIirRx | kIirTx);
    sim::state().regs.queue(sim::STAT, {rxLevel(1), rxLevel(0)});
    sim::interrupt();
    // Every logged access in the run, receive and transmit alike, must happen with the port lock
    // held and interrupts off. The lock must be free again afterwards.
    for (const sim::Access& a : sim::state().regs.log) {
        EXPECT_TRUE(a.portLocked) << a.target;
        EXPECT_TRUE(a.irqsOff) << a.target;
    }
    EXPECT_FALSE(port->lock.locked);
}

} // namespace
