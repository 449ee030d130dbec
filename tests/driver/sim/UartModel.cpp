// The mini UART model's registers and line timing (see sim/UartModel.h).
#include <sim/UartModel.h>

#include <algorithm>

namespace sim {
namespace {

// Both FIFOs hold this many bytes: a write beyond it is dropped and counted, and a received byte
// beyond it is lost to overrun.
constexpr unsigned kFifo = 8;
constexpr uint32_t kIerRx = 0x01, kIerTx = 0x02;
constexpr uint32_t kCntlRx = 0x01, kCntlTx = 0x02;

} // namespace

// Multiplying before dividing keeps the nanoseconds exact enough; at 250000000 Hz and divisor 270
// this gives 80 * 271 * 1e9 / 250e6 = 86720 ns a byte.
uint64_t UartModel::byteTimeNs() const {
    // baud = clock / (8 * (divisor + 1)); ten bits a byte.
    return 10ULL * 8 * (uint64_t{baud_} + 1) * 1000000000ULL / clockHz_;
}

bool UartModel::interruptAsserted() const {
    // Level-triggered: with the transmit enable set and nothing queued, the line stays asserted
    // until the driver clears that enable.
    return ((ier_ & kIerRx) && !rx_.empty()) || ((ier_ & kIerTx) && tx_.empty());
}

uint32_t UartModel::read(unsigned offset) {
    switch (offset) {
    case 0x00: { // IO
        if (rx_.empty()) return 0;
        uint8_t b = rx_.front();
        rx_.pop_front();
        return b;
    }
    case 0x04:
        return ier_;
    case 0x08: { // IIR: FIFOs on, one id, bit 0 clear while pending
        uint32_t v = 0xc0;
        // Receive is checked first, so with both pending only receive is named and the transmit
        // cause needs another handler run.
        if ((ier_ & kIerRx) && !rx_.empty()) return v | 0x04;
        if ((ier_ & kIerTx) && tx_.empty()) return v | 0x02;
        return v | 0x01;
    }
    case 0x0c:
        return lcr_;
    case 0x14: { // LSR; reading it clears the overrun bit
        uint32_t v = (rx_.empty() ? 0 : 0x01) | (overrun_ ? 0x02 : 0) | (tx_.size() < kFifo ? 0x20 : 0) |
                     (tx_.empty() && !txShifting_ ? 0x40 : 0);
        // Cleared after the value is built, so this read still reports the overrun and the next
        // one does not; STAT reads leave it set.
        overrun_ = false;
        return v;
    }
    case 0x20:
        return cntl_;
    case 0x24: // STAT; CTS (bit 7) reads low: the far end is ready
        return (rx_.empty() ? 0 : 0x01) | (tx_.size() < kFifo ? 0x02 : 0) | (overrun_ ? 0x10 : 0) |
               (tx_.size() == kFifo ? 0x20 : 0) | (tx_.empty() ? 0x100 : 0) |
               (tx_.empty() && !txShifting_ ? 0x200 : 0) | uint32_t(rx_.size()) << 16 | uint32_t(tx_.size()) << 24;
    case 0x28:
        return baud_;
    default:
        return 0;
    }
}

void UartModel::write(unsigned offset, uint32_t value) {
    switch (offset) {
    case 0x00:
        if (tx_.size() >= kFifo) {
            ++txOverflow_;
            return;
        }
        tx_.push_back(static_cast<uint8_t>(value));
        // The level is taken before the shifter pulls a byte, so an idle UART accepts nine bytes
        // (one shifting, eight queued) while the level peaks at eight.
        maxTxLevel_ = std::max<unsigned>(maxTxLevel_, static_cast<unsigned>(tx_.size()));
        startShifter();
        break;
    case 0x04:
        ier_ = value;
        break;
    case 0x08:
        // Cleared bytes vanish without entering expected_ or farEndReceived_.
        if (value & 0x02) rx_.clear();
        if (value & 0x04) tx_.clear();
        break;
    case 0x0c:
        lcr_ = value;
        break;
    case 0x20:
        cntl_ = value;
        startShifter();
        break;
    case 0x28:
        baud_ = value & 0xffff;
        break;
    default:
        break;
    }
}

void UartModel::startShifter() {
    // The rate is recorded as the byte starts, so txRates_ shows the clock in force when it left.
    if (txShifting_ || tx_.empty() || !(cntl_ & kCntlTx)) return;
    txShifting_ = tx_.front();
    tx_.pop_front();
    txRates_.push_back(lineRate());
    txDone_ = now_ + byteTimeNs();
}

void UartModel::setClock(uint32_t hz) {
    if (txShifting_) ++cut_;
    clockHz_ = hz;
}

void UartModel::receiveOne() {
    uint8_t b = incoming_.front();
    incoming_.pop_front();
    rxRates_.push_back(lineRate());
    // Bytes arriving with the receiver off are only counted and add no expected flip entry.
    if (!(cntl_ & kCntlRx)) {
        ++droppedOff_;
        return;
    }
    if (rx_.size() < kFifo) {
        rx_.push_back(b);
        expected_.push_back({b, false});
        return;
    }
    ++lost_;
    // Only the first loss of a run adds a flag entry; the run ends when an LSR read clears
    // overrun_.
    if (!overrun_) {
        ++overrunEvents_;
        expected_.push_back({0, true});
    }
    overrun_ = true;
}

void UartModel::advance(uint64_t ns) {
    const uint64_t end = now_ + ns;
    // Time jumps to the next byte completion within the window, so events happen in line order at
    // exact times; after an event the loop runs again, so a byte started exactly at end is not
    // completed early.
    for (;;) {
        if (!rxActive_ && !incoming_.empty()) {
            rxActive_ = true;
            rxDone_ = now_ + byteTimeNs();
        }
        uint64_t next = end;
        if (rxActive_) next = std::min(next, rxDone_);
        if (txShifting_) next = std::min(next, txDone_);
        now_ = next;
        bool moved = false;
        if (rxActive_ && rxDone_ == now_) {
            receiveOne();
            rxActive_ = false;
            moved = true;
        }
        if (txShifting_ && txDone_ == now_) {
            farEndReceived_.push_back(*txShifting_);
            txShifting_.reset();
            startShifter();
            moved = true;
        }
        if (!moved && now_ >= end) return;
    }
}

} // namespace sim
