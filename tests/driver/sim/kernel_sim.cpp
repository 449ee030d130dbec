// The simulated kernel's behaviour: records every call the driver makes,
// answers register reads from the preset register file, and fails where a
// test says so. The serial core and the platform bus do what the real ones do
// for this driver, in the same order (auto-configuration on add, set_mctrl
// after a successful configuration, release_port on removal, probe on a name
// match, remove before a device goes away, release after it).
#include <sim/UartModel.h>
#include <sim/state.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Holds only what uart_add_one_port needs to compute a port's minor; minor_start is copied from
// the uart_driver's minor.
struct tty_driver {
    int major;
    int minor_start;
};

struct module sim_this_module = {"ttyaux"};

// The aux clock gate of the mini UART; its state lives in sim::State.
struct clk {
    // Only the address of the one instance matters: every clock call checks that it is given
    // g_auxUartClock, and the clock's state lives in sim::State.
    int unused;
};

namespace sim {
namespace {

unsigned char g_window[kWindowSize]; // what ioremap hands out; never dereferenced
resource g_resource;
clk g_auxUartClock;
tty_driver g_ttyDriver;
// A single uart_state, because a driver must register with nr 1. Both reset() and
// uart_register_driver clear it.
uart_state g_uartStates[1];
// Backs the transmit buffer in both generations: the kfifo from 6.10 on, the circular buffer
// before.
char g_xmit[UART_XMIT_SIZE];
// Set by uart_add_one_port before any of its checks, so freshModule can zero that port even when
// adding it failed.
uart_port* g_driverPort = nullptr; // the driver's static record, once seen

// Indexed by offset / 4. The window is 0x30 bytes, so the twelfth entry names the unused word at
// 0x2c.
const char* const kRegNames[kWindowSize / 4] = {
    "IO", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCRATCH", "CNTL", "STAT", "BAUD", "0x2c",
};

void problem(const std::string& what) { state().problems.push_back(what); }

// False while no port has been added, so accesses made before uart_add_one_port are logged as
// unlocked.
bool portLocked() { return state().port && state().port->lock.locked; }

// These are negative so they cannot collide with window offsets, which run from 0 to 0x2c.
constexpr int kAuxEnable = -1;
constexpr int kStray = -2;
constexpr int kAuxIrq = -3;

// Which register an address names: an offset into the window, kAuxEnable or
// kAuxIrq for the aux block's registers, kStray for anything else.
int decode(const volatile void* addr) {
    // An unaligned address inside the window falls through to kStray. An aligned hit is still
    // decoded while the window is unmapped or the aux bit is off, but each of those conditions is
    // noted as a problem.
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(g_window);
    if (a == kAuxEnableVirt) return kAuxEnable;
    if (a == kAuxIrqVirt) return kAuxIrq;
    if (a >= base && a < base + kWindowSize && (a - base) % 4 == 0) {
        if (!state().mapped) problem("register access while unmapped");
        if (!state().auxEnabled) problem("register access while the mini UART is disabled");
        return static_cast<int>(a - base);
    }
    return kStray;
}

// offset / 4 selects the name: offset 0x24 / 4 = 9, which is "STAT".
std::string name(int offset) {
    if (offset == kAuxEnable) return "AUX_ENABLE";
    if (offset == kAuxIrq) return "AUX_IRQ";
    if (offset < 0) return "stray";
    return kRegNames[offset / 4];
}

std::string deviceName(const platform_device* pdev) {
    // A device named "x" with id -1 gives "x.-1"; a missing name shows as "?".
    return std::string(pdev->name ? pdev->name : "?") + "." + std::to_string(pdev->id);
}

bool isBound(const platform_device* pdev) {
    auto& b = state().bound;
    return std::find(b.begin(), b.end(), pdev) != b.end();
}

// Gives back, last first, what the device's probe took through devres.
void releaseDevres(platform_device* pdev) {
    // Walks from the end so the last resource taken is the first given back, and erases each entry
    // before running its release.
    auto& list = state().devres;
    for (size_t i = list.size(); i-- > 0;) {
        if (list[i].first != pdev) continue;
        auto release = list[i].second;
        list.erase(list.begin() + static_cast<long>(i));
        release();
    }
}

// A failed probe releases the device's devres entries at once. A successful probe marks the device
// bound, and its entries stay until remove.
void probe(platform_device* pdev) {
    State& s = state();
    s.calls.push_back("probe " + deviceName(pdev));
    int result = s.platformDriver->probe(pdev);
    s.probes.push_back({pdev, result});
    if (result == 0)
        s.bound.push_back(pdev);
    else
        releaseDevres(pdev);
}

// Finds the platform_device by the address of its embedded device. An unregistered device yields
// nullptr as owner, and no releaseDevres call ever matches that entry.
platform_device* owner(const device* dev) {
    for (platform_device* pdev : state().devices)
        if (&pdev->dev == dev) return pdev;
    problem("devres of a device not registered");
    return nullptr;
}

// remove runs before the device leaves the bound list, its driver data is cleared and its devres
// entries are released, so the driver's remove can still use devres resources.
void remove(platform_device* pdev) {
    State& s = state();
    s.calls.push_back("remove " + deviceName(pdev));
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
    s.platformDriver->remove(pdev);
    s.removeResults.push_back(0);
#else
    s.removeResults.push_back(s.platformDriver->remove(pdev));
#endif
    // Callers pass only bound devices (they check isBound or iterate the bound list), so find does
    // not reach end here.
    s.bound.erase(std::find(s.bound.begin(), s.bound.end(), pdev));
    pdev->dev.driver_data = nullptr;
    releaseDevres(pdev);
}

// A device-tree device by its node's compatible against the match table;
// any other by name.
bool matches(const platform_device* pdev, const platform_driver* drv) {
    // When the device has a node and the driver has a table, only the compatible strings decide;
    // the driver name is not consulted even when nothing matches.
    const device_node* np = pdev->dev.of_node;
    if (np && drv->driver.of_match_table) {
        for (const of_device_id* id = drv->driver.of_match_table; id->compatible[0]; ++id)
            if (np->compatible && std::string(np->compatible) == id->compatible) return true;
        return false;
    }
    return pdev->name && drv->driver.name && std::string(pdev->name) == drv->driver.name;
}

} // namespace

// A function-local static, built on first use and shared by every test in the process.
State& state() {
    static State s;
    return s;
}

// Replacing the whole State also drops the model, the clock notifier and onSleep. The transmit
// buffer and uart_state live outside State, so they are cleared here; g_driverPort is kept for
// freshModule.
void reset() {
    state() = State();
    std::fill(std::begin(g_xmit), std::end(g_xmit), 0);
    g_uartStates[0] = {};
}

// Does nothing until some port has been offered to uart_add_one_port.
void freshModule() {
    if (g_driverPort) std::memset(static_cast<void*>(g_driverPort), 0, sizeof *g_driverPort);
}

// A write of 7 to IER reads "w IER 0x7", while reads show no value. Accesses made while a model is
// set were never logged, so they do not appear.
std::vector<std::string> trace(size_t from) {
    std::vector<std::string> out;
    const auto& log = state().regs.log;
    for (size_t i = from; i < log.size(); ++i) {
        const Access& a = log[i];
        if (a.write) {
            char value[16];
            std::snprintf(value, sizeof value, "0x%x", a.value);
            out.push_back("w " + a.target + " " + value);
        } else {
            out.push_back("r " + a.target);
        }
    }
    return out;
}

void clearTrace() { state().regs.log.clear(); }

// The kfifo's in index runs free and only the array index is masked, while the circular buffer's
// head wraps at once. Room is not checked, so more than UART_XMIT_SIZE pending bytes overwrite
// unsent ones.
void queueTx(uart_port* port, const std::string& bytes) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
    sim_kfifo& fifo = port->state->port.xmit_fifo;
    for (char c : bytes) fifo.buf[fifo.in++ & fifo.mask] = static_cast<u8>(c);
#else
    circ_buf& xmit = port->state->xmit;
    for (char c : bytes) {
        xmit.buf[xmit.head] = c;
        xmit.head = (xmit.head + 1) & (UART_XMIT_SIZE - 1);
    }
#endif
}

unsigned txPending(uart_port* port) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
    return kfifo_len(&port->state->port.xmit_fifo);
#else
    return uart_circ_chars_pending(&port->state->xmit);
#endif
}

// resetTx(port, 4094) followed by four queued bytes puts two bytes at 4094 and 4095 and two at 0
// and 1, so the driver's send loop must wrap. The circular buffer takes the index modulo the size;
// the kfifo keeps it as given.
void resetTx(uart_port* port, unsigned index) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
    port->state->port.xmit_fifo.in = index;
    port->state->port.xmit_fifo.out = index;
#else
    port->state->xmit.head = static_cast<int>(index % UART_XMIT_SIZE);
    port->state->xmit.tail = static_cast<int>(index % UART_XMIT_SIZE);
#endif
}

// Only pushed characters count; characters inserted but not yet pushed are absent.
std::string received() {
    std::string all;
    for (const Push& p : state().pushes) all += p.chars;
    return all;
}

// Answers the probe's result. It refuses with -EINVAL, noting a problem, when no driver is
// registered or the device is already bound; it does not check that the device matches the driver.
int bind(platform_device* pdev) {
    State& s = state();
    if (!s.platformDriver || isBound(pdev)) {
        problem("bind without a driver, or of a bound device");
        return -EINVAL;
    }
    probe(pdev);
    return s.probes.back().result;
}

void unbind(platform_device* pdev) {
    if (!isBound(pdev)) {
        problem("unbind of a device not bound");
        return;
    }
    remove(pdev);
}

// The PRE call runs while clkRate still holds the old rate. The rate, and the model's clock,
// change only when the change is not aborted, and then the POST or ABORT call gets the same data.
// A veto returned from PRE is handed back but does not stop the change.
int changeClockRate(unsigned long rate, bool abort) {
    State& s = state();
    s.calls.push_back("clock rate change");
    unsigned long old = s.clkRate;
    clk_notifier_data data = {&g_auxUartClock, old, rate};
    int before = NOTIFY_DONE;
    if (s.clkNotifier) before = s.clkNotifier->notifier_call(s.clkNotifier, PRE_RATE_CHANGE, &data);
    // Checked after the PRE call, the only one whose answer the caller sees.
    if (portLocked() || s.irqsOff) problem("clock notifier returned with the port lock held or interrupts off");
    if (!abort) {
        s.clkRate = rate;
        if (s.model) s.model->setClock(static_cast<uint32_t>(rate));
    }
    if (s.clkNotifier) s.clkNotifier->notifier_call(s.clkNotifier, abort ? ABORT_RATE_CHANGE : POST_RATE_CHANGE, &data);
    return before;
}

// Runs the handler of the latest request, and nothing once that request has been freed. Interrupts
// are marked off for the handler's run and then restored, so an interrupt raised from onSleep
// while they are already off leaves them off.
irqreturn_t interrupt() {
    State& s = state();
    if (!s.irqHeld || s.irqRequests.empty()) {
        problem("interrupt raised with no handler registered");
        return IRQ_NONE;
    }
    const IrqRequest& r = s.irqRequests.back();
    bool before = s.irqsOff;
    s.irqsOff = true;
    irqreturn_t ret = r.handler(static_cast<int>(r.irq), r.dev);
    s.irqsOff = before;
    if (portLocked()) problem("interrupt handler returned with the port lock held");
    return ret;
}

} // namespace sim

using sim::problem;
using sim::state;

extern "C" {

// ---- platform bus ---------------------------------------------------------

int platform_device_register(struct platform_device* pdev) {
    // A device with an injected failure is not added. When a registered driver matches the device,
    // probe runs inside this call, and a probe failure is not passed back: registration still
    // answers 0.
    auto& s = state();
    s.calls.push_back("platform_device_register " + sim::deviceName(pdev));
    if (s.fail.platformDeviceRegister) return s.fail.platformDeviceRegister;
    s.devices.push_back(pdev);
    if (s.platformDriver && sim::matches(pdev, s.platformDriver)) sim::probe(pdev);
    return 0;
}

void platform_device_unregister(struct platform_device* pdev) {
    // A bound driver is removed first, then the device is dropped from the bus, then its release
    // runs, which is the last use of pdev here.
    auto& s = state();
    s.calls.push_back("platform_device_unregister " + sim::deviceName(pdev));
    auto it = std::find(s.devices.begin(), s.devices.end(), pdev);
    if (it == s.devices.end()) {
        problem("unregister of a device not registered");
        return;
    }
    if (sim::isBound(pdev)) sim::remove(pdev);
    s.devices.erase(it);
    if (!pdev->dev.release) {
        problem("device without a release callback");
        return;
    }
    s.calls.push_back("release " + sim::deviceName(pdev));
    pdev->dev.release(&pdev->dev);
}

// A second driver replaces the first after the problem is noted. Each matching device is probed
// over a copy of the list, so probes that change the device list do not disturb the loop, and
// probe failures do not fail the registration.
int platform_driver_register(struct platform_driver* drv) {
    auto& s = state();
    s.calls.push_back(std::string("platform_driver_register ") + (drv->driver.name ? drv->driver.name : "?"));
    if (s.fail.platformDriverRegister) return s.fail.platformDriverRegister;
    if (s.platformDriver) problem("second platform driver registered");
    s.platformDriver = drv;
    for (platform_device* pdev : std::vector<platform_device*>(s.devices))
        if (sim::matches(pdev, drv)) sim::probe(pdev);
    return 0;
}

// Every bound device is removed before the driver is forgotten; the loop runs over a copy because
// remove edits the bound list.
void platform_driver_unregister(struct platform_driver* drv) {
    auto& s = state();
    s.calls.push_back(std::string("platform_driver_unregister ") + (drv->driver.name ? drv->driver.name : "?"));
    if (s.platformDriver != drv) {
        problem("unregister of a platform driver not registered");
        return;
    }
    for (platform_device* pdev : std::vector<platform_device*>(s.bound)) sim::remove(pdev);
    s.platformDriver = nullptr;
}

int of_alias_get_id(struct device_node* np, const char* stem) {
    state().aliasStems.push_back(stem);
    if (std::string(stem) != "uart") return -ENODEV;
    return np->uart_alias;
}

// seen++ == num counts only matching entries: with entries [MEM, other, MEM], num 1 returns index
// 2.
struct resource* platform_get_resource(struct platform_device* pdev, unsigned int type, unsigned int num) {
    state().calls.push_back("platform_get_resource");
    unsigned int seen = 0;
    for (u32 i = 0; i < pdev->num_resources; ++i)
        if ((pdev->resource[i].flags & type) && seen++ == num) return &pdev->resource[i];
    return nullptr;
}

int platform_get_irq(struct platform_device* pdev, unsigned int num) {
    state().calls.push_back("platform_get_irq");
    if (num != 0) problem("the aux UART node has one interrupt");
    const device_node* np = pdev->dev.of_node;
    return np && np->irq > 0 ? np->irq : -ENXIO;
}

// An injected failure answers before a reference is taken, so nothing is queued for release.
// Otherwise the reference belongs to the device's devres list and is dropped when the binding
// ends.
struct clk* devm_clk_get(struct device* dev, const char* id) {
    auto& s = state();
    s.calls.push_back("devm_clk_get");
    if (id) problem("the aux UART node has one, unnamed clock");
    if (s.fail.clkGet) return static_cast<clk*>(ERR_PTR(s.fail.clkGet));
    ++s.clkRefs;
    s.devres.push_back({sim::owner(dev), [] {
                            auto& st = state();
                            st.calls.push_back("clk_put");
                            if (st.clkRefs <= 0) problem("put of a clock not held");
                            --st.clkRefs;
                        }});
    return &sim::g_auxUartClock;
}

// An injected failure still appears among the calls but leaves the enable count and the aux bit
// alone. Only the first successful enable switches the mini UART's registers on.
int clk_prepare_enable(struct clk* c) {
    auto& s = state();
    s.calls.push_back("clk_prepare_enable");
    if (c != &sim::g_auxUartClock || s.clkRefs <= 0) problem("enable of a clock not held");
    if (s.fail.clkEnable) return s.fail.clkEnable;
    if (s.clkEnables++ == 0) s.auxEnabled = true;
    return 0;
}

void clk_disable_unprepare(struct clk* c) {
    auto& s = state();
    s.calls.push_back("clk_disable_unprepare");
    if (c != &sim::g_auxUartClock || s.clkEnables <= 0) {
        problem("disable of a clock not enabled");
        return;
    }
    // The aux bit is turned off only when the enable count returns to zero, so nested enables keep
    // the registers on.
    if (--s.clkEnables == 0) s.auxEnabled = false;
}

unsigned long clk_get_rate(struct clk* c) {
    auto& s = state();
    s.calls.push_back("clk_get_rate");
    if (c != &sim::g_auxUartClock || s.clkEnables <= 0) problem("rate of a clock not enabled");
    return s.clkRate;
}

namespace {

// Formats into 256 bytes, so vsnprintf cuts longer messages at 255 characters.
void record(std::vector<sim::Message>& list, const struct device* dev, const char* fmt, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, args);
    list.push_back({dev, text});
}

} // namespace

void sim_dev_err(const struct device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    record(state().errors, dev, fmt, args);
    va_end(args);
}

void sim_dev_warn(const struct device* dev, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    record(state().warnings, dev, fmt, args);
    va_end(args);
}

// Only one block is kept; a second registration replaces the first after the problem is noted.
int clk_notifier_register(struct clk* c, struct notifier_block* nb) {
    auto& s = state();
    s.calls.push_back("clk_notifier_register");
    if (c != &sim::g_auxUartClock || s.clkRefs <= 0) problem("notifier on a clock not held");
    if (s.clkNotifier) problem("clock notifier registered twice");
    s.clkNotifier = nb;
    return 0;
}

int clk_notifier_unregister(struct clk* c, struct notifier_block* nb) {
    auto& s = state();
    s.calls.push_back("clk_notifier_unregister");
    if (c != &sim::g_auxUartClock || s.clkNotifier != nb) {
        problem("unregister of a clock notifier not registered");
        return -EINVAL;
    }
    s.clkNotifier = nullptr;
    return 0;
}

// No time passes. The lower bound is added to sleptUs and handed to onSleep, where a test can
// advance its model or raise interrupts; usleep_range(100, 200) adds 100.
void usleep_range(unsigned long min, unsigned long max) {
    auto& s = state();
    if (sim::portLocked() || s.irqsOff) problem("sleep with the port lock held or interrupts off");
    if (min > max) problem("usleep_range with min above max");
    s.sleptUs += min;
    if (s.onSleep) s.onSleep(min);
}

// Only the one tty device made by uart_add_one_port can be found, and only under the parent it was
// made for. Each find takes a reference that put_device must return before the port is removed.
struct device* device_find_child(struct device* parent, void* data, int (*match)(struct device*, void*)) {
    auto& s = state();
    if (!s.ttyMade || s.ttyDevice.parent != parent || !match(&s.ttyDevice, data)) return nullptr;
    ++s.deviceRefs;
    return &s.ttyDevice;
}

void put_device(struct device* dev) {
    if (!dev) return;
    if (dev != &state().ttyDevice || --state().deviceRefs < 0) problem("put of a device reference not held");
}

// ---- regions, mappings, registers -------------------------------------------

struct resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name) {
    // The overlap test is on half-open ranges: [0x1000, 0x1030) and [0x1030, 0x1040) do not
    // overlap, but [0x1000, 0x1030) and [0x102c, 0x1030) do. The resource answered is one static
    // object, overwritten by the next successful request.
    auto& s = state();
    s.calls.push_back("request_mem_region");
    s.regionRequests.push_back({start, n, name ? name : ""});
    if (s.fail.regionBusy) return nullptr;
    for (const sim::Region& r : s.regions)
        if (start < r.start + r.size && r.start < start + n) return nullptr;
    s.regions.push_back({start, n, name ? name : ""});
    // end is inclusive, so a 0x30-byte request at start gives an end of start + 0x2f.
    sim::g_resource = {start, start + n - 1, name, IORESOURCE_MEM};
    return &sim::g_resource;
}

void release_mem_region(resource_size_t start, resource_size_t n) {
    auto& s = state();
    s.calls.push_back("release_mem_region");
    auto it = std::find_if(s.regions.begin(), s.regions.end(),
                           [&](const sim::Region& r) { return r.start == start && r.size == n; });
    if (it == s.regions.end()) {
        problem("release of a region not held");
        return;
    }
    s.regions.erase(it);
}

// devm_ioremap_resource has already logged its own call, so map does not log it again. Every
// successful map hands out the same window and sets mapped, so only one mapping may exist at a
// time; sizes above 0x40 are noted.
static void __iomem* map(const char* function, resource_size_t offset, unsigned long size) {
    auto& s = state();
    if (std::string(function) != "devm_ioremap_resource") s.calls.push_back(function);
    if (s.fail.mapFails) return nullptr;
    if (s.mapped) problem("registers mapped twice");
    if (size > 0x40) problem("mapping larger than the UART's register window");
    s.mapped = true;
    s.mappings.push_back({function, offset, size});
    return sim::g_window;
}

void __iomem* ioremap(resource_size_t offset, unsigned long size) { return map("ioremap", offset, size); }

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
void __iomem* ioremap_nocache(resource_size_t offset, unsigned long size) {
    return map("ioremap_nocache", offset, size);
}
#endif

// As the kernel's: claims the region under the device's name, maps it, and
// gives both back with the device's binding.
void __iomem* devm_ioremap_resource(struct device* dev, const struct resource* res) {
    // The region is recorded under the name "devm" whatever the device is called. A busy region
    // answers ERR_PTR(-EBUSY), and a failed map answers ERR_PTR(-ENOMEM) with nothing held; the
    // devres entry unmaps and releases the region together.
    auto& s = state();
    s.calls.push_back("devm_ioremap_resource");
    if (!res) return ERR_PTR(-EINVAL);
    uint64_t size = resource_size(res);
    s.regionRequests.push_back({res->start, size, "devm"});
    if (s.fail.regionBusy) return ERR_PTR(-EBUSY);
    for (const sim::Region& r : s.regions)
        if (res->start < r.start + r.size && r.start < res->start + size) return ERR_PTR(-EBUSY);
    void __iomem* base = map("devm_ioremap_resource", res->start, static_cast<unsigned long>(size));
    if (!base) return ERR_PTR(-ENOMEM);
    s.regions.push_back({res->start, size, "devm"});
    uint64_t start = res->start;
    s.devres.push_back({sim::owner(dev), [start, size] {
                            auto& st = state();
                            st.calls.push_back("devm unmap and release");
                            st.mapped = false;
                            ++st.unmaps;
                            auto it = std::find_if(st.regions.begin(), st.regions.end(), [&](const sim::Region& r) {
                                return r.start == start && r.size == size;
                            });
                            if (it != st.regions.end()) st.regions.erase(it);
                        }});
    return base;
}

// Accepts only the window address while it is mapped; an unmap of anything else is noted and
// leaves the state unchanged.
void iounmap(volatile void __iomem* addr) {
    auto& s = state();
    s.calls.push_back("iounmap");
    if (addr != sim::g_window || !s.mapped) {
        problem("unmap of an address not mapped");
        return;
    }
    s.mapped = false;
    ++s.unmaps;
}

// With a model set, reads go to the model unlogged. Otherwise a queued value is used before the
// preset: queue(LSR, {0x20, 0x60}) with a preset of 0 makes three LSR reads return 0x20, 0x60 and
// 0. A read of the aux enable address is noted as outside the window and answers 0.
u32 readl(const volatile void __iomem* addr) {
    auto& s = state();
    int offset = sim::decode(addr);
    u32 value = 0;
    if (s.model) {
        if (offset == sim::kAuxIrq) return s.model->auxIrq();
        if (offset >= 0) return s.model->read(static_cast<unsigned>(offset));
        problem("model read outside the UART");
        return 0;
    }
    if (offset == sim::kAuxIrq) {
        value = s.regs.auxIrq;
    } else if (offset >= 0) {
        auto& queue = s.regs.queued[offset / 4];
        if (!queue.empty()) {
            value = queue.front();
            queue.pop_front();
        } else {
            value = s.regs.preset[offset / 4];
        }
    } else {
        problem("read outside the register window");
    }
    s.regs.log.push_back({false, sim::name(offset), value, sim::portLocked(), s.irqsOff});
    return value;
}

// Bit 0 of any write to the aux enable address sets the aux bit, with or without a model. With a
// model, window writes go to it unlogged; stray and aux IRQ writes are noted and still logged.
void writel(u32 value, volatile void __iomem* addr) {
    auto& s = state();
    int offset = sim::decode(addr);
    if (offset == sim::kStray || offset == sim::kAuxIrq) problem("write outside the register window");
    if (offset == sim::kAuxEnable) s.auxEnabled = (value & 1) != 0;
    if (s.model && offset >= 0) {
        s.model->write(static_cast<unsigned>(offset), value);
        return;
    }
    s.regs.log.push_back({true, sim::name(offset), value, sim::portLocked(), s.irqsOff});
}

// ---- locks -------------------------------------------------------------------------

void spin_lock_init(spinlock_t* lock) { lock->locked = 0; }

void spin_lock(spinlock_t* lock) {
    if (lock->locked) problem("spin lock taken while held");
    lock->locked = 1;
}

void spin_unlock(spinlock_t* lock) {
    if (!lock->locked) problem("spin lock released while not held");
    lock->locked = 0;
}

// Interrupts are turned off before the lock is taken, and the previous state comes back as 1 or 0,
// so nested irqsave and irqrestore pairs restore the outer state.
unsigned long sim_spin_lock_irqsave(spinlock_t* lock) {
    unsigned long flags = state().irqsOff ? 1 : 0;
    state().irqsOff = true;
    spin_lock(lock);
    return flags;
}

void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    spin_unlock(lock);
    state().irqsOff = flags != 0;
}

// ---- interrupts ----------------------------------------------------------------------

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev) {
    // accessesBefore counts the register accesses made before the request, so a test can see what
    // the driver did to the hardware before its handler could run. An injected failure answers
    // before anything is recorded.
    auto& s = state();
    s.calls.push_back("request_irq");
    if (s.fail.requestIrq) return s.fail.requestIrq;
    if (s.irqHeld) problem("interrupt requested twice");
    s.irqRequests.push_back({irq, handler, flags, name ? name : "(null)", dev, s.regs.log.size()});
    s.irqHeld = true;
    return 0;
}

// The call must name the irq and dev_id of the latest request; otherwise it is noted and nothing
// is freed.
void free_irq(unsigned int irq, void* dev_id) {
    auto& s = state();
    s.calls.push_back("free_irq");
    if (!s.irqHeld || s.irqRequests.back().irq != irq || s.irqRequests.back().dev != dev_id) {
        problem("free_irq of an interrupt not requested");
        return;
    }
    s.irqHeld = false;
    ++s.irqFrees;
}

// ---- termios, tty, flip buffer --------------------------------------------------------

namespace {
// Indexed by the CBAUD code for codes 0 to 15, and by the low part + 15 for extended codes;
// B115200 (0010002) is index 17, which is 115200.
const speed_t kRates[] = {
    0,      50,      75,      110,     134,     150,     200,     300,     600,     1200,   1800,
    2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000, 576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
const unsigned kCbaudex = 0010000;
} // namespace

speed_t tty_termios_baud_rate(const struct ktermios* termios) {
    unsigned cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER) return termios->c_ospeed;
    if (cbaud & kCbaudex) cbaud = (cbaud & ~kCbaudex) + 15;
    return cbaud < sizeof kRates / sizeof kRates[0] ? kRates[cbaud] : 0;
}

// The output side of the kernel's encoder: a standard rate within 2 % gets
// its Bxxx code unless BOTHER asked for a precise speed; the speed fields
// always hold the exact value.
void tty_termios_encode_baud_rate(struct ktermios* termios, speed_t ibaud, speed_t obaud) {
    // close is 2 % of obaud, computed as obaud / 50. For obaud 115000, close is 2300, so 115200
    // falls within [112700, 117300] and gets B115200. When BOTHER was asked for, close is 0 and
    // only an exact table rate gets a code.
    state().calls.push_back("tty_termios_encode_baud_rate");
    speed_t close = (termios->c_cflag & CBAUD) == BOTHER ? 0 : obaud / 50;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
    termios->c_cflag &= ~CBAUD;
    for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
        // The scan runs from the lowest rate up, so the first table rate inside the window wins.
        if (obaud - close <= kRates[i] && obaud + close >= kRates[i]) {
            // Indexes below 16 are the code itself; higher indexes are coded as (i - 15) with the
            // extension bit, so index 17 becomes 0010002.
            termios->c_cflag |= i < 16 ? i : (i - 15) | kCbaudex;
            return;
        }
    }
    termios->c_cflag |= BOTHER;
}

// The serial core's: the new speed if within [min, max], else the old
// termios' speed, else the nearest limit (written into the termios); B0
// means 9600 and is not written back.
unsigned int uart_get_baud_rate(struct uart_port*, struct ktermios* termios, SIM_OLD_TERMIOS* old, unsigned int min,
                                unsigned int max) {
    // Example with min 300 and max 115200, a request of 230400 and an old speed of 9600: the first
    // pass is out of range, 9600 is encoded, and the second pass answers 9600. With no old
    // termios, 115199 is encoded instead, which codes as B115200, so 115200 is answered.
    state().calls.push_back("uart_get_baud_rate");
    bool hungUp = false;
    // There are two passes: the first tries the requested speed, the second the fallback written
    // into termios.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned baud = tty_termios_baud_rate(termios);
        if (baud == 0) {
            hungUp = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max) return baud;
        // CBAUD is cleared before encoding, so BOTHER is never set when the encoder runs, and the
        // fallback snaps to a nearby standard rate.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hungUp) tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hungUp) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    problem("uart_get_baud_rate found no speed");
    return 0;
}

// Only "ttyS0" is looked up. This module's registered driver answers first, with its major and
// minor, so another driver's ttyS0 is seen only while this module has none registered.
int tty_dev_name_to_number(const char* name, dev_t* number) {
    auto& s = state();
    s.calls.push_back(std::string("tty_dev_name_to_number ") + name);
    if (std::string(name) != "ttyS0") {
        problem("name look-up of a tty other than ttyS0");
        return -ENODEV;
    }
    // The list is newest first: a registered "ttyS" of this module hides others.
    if (s.serialDriver) {
        *number = MKDEV(static_cast<unsigned>(s.serialDriver->major), static_cast<unsigned>(s.serialDriver->minor));
        return 0;
    }
    if (s.ttySHeldBy) {
        *number = s.ttySHeldBy;
        return 0;
    }
    return -ENODEV;
}

// The flag and the lock state are recorded with each character, and the answer is 1 (one character
// taken) on every call.
int tty_insert_flip_char(struct tty_port*, unsigned char ch, char flag) {
    state().inserted.push_back({ch, flag, sim::portLocked()});
    return 1;
}

// Hands on every character inserted since the previous push, so two inserts followed by a push
// make one Push of two characters; a push with nothing new records an empty string.
void tty_flip_buffer_push(struct tty_port*) {
    auto& s = state();
    std::string chars;
    for (size_t i = s.pushedCount; i < s.inserted.size(); ++i) chars += static_cast<char>(s.inserted[i].ch);
    s.pushedCount = s.inserted.size();
    s.pushes.push_back({chars, sim::portLocked(), s.regs.log.size()});
}

// ---- serial core ------------------------------------------------------------------------

int uart_register_driver(struct uart_driver* drv) {
    // Points the driver at the single static uart_state and transmit buffer, both fresh on each
    // call. An injected failure answers before anything is set.
    auto& s = state();
    s.calls.push_back(std::string("uart_register_driver ") + (drv->driver_name ? drv->driver_name : "?"));
    if (s.fail.uartRegisterDriver) return s.fail.uartRegisterDriver;
    if (drv->nr != 1) problem("the simulated serial core holds one port");
    sim::g_ttyDriver = {drv->major, drv->minor};
    drv->tty_driver = &sim::g_ttyDriver;
    drv->state = sim::g_uartStates;
    uart_state& st = sim::g_uartStates[0];
    st = {};
    st.port.tty = &s.tty;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
    // mask is UART_XMIT_SIZE - 1 = 4095; in and out start at 0.
    st.port.xmit_fifo = {reinterpret_cast<u8*>(sim::g_xmit), 0, 0, UART_XMIT_SIZE - 1};
#else
    st.xmit = {sim::g_xmit, 0, 0};
#endif
    s.serialDriver = drv;
    return 0;
}

void uart_unregister_driver(struct uart_driver* drv) {
    auto& s = state();
    s.calls.push_back(std::string("uart_unregister_driver ") + (drv->driver_name ? drv->driver_name : "?"));
    if (s.serialDriver != drv) problem("unregister of a serial driver not registered");
    if (s.port) problem("serial driver unregistered with a port still added");
    drv->state = nullptr;
    drv->tty_driver = nullptr;
    s.serialDriver = nullptr;
}

int uart_add_one_port(struct uart_driver* drv, struct uart_port* port) {
    auto& s = state();
    s.calls.push_back("uart_add_one_port");
    // The port is recorded before any check, so offered and freshModule see it even when adding it
    // fails.
    s.offered = port;
    sim::g_driverPort = port;
    if (s.fail.addPortBeforeConfig) return s.fail.addPortBeforeConfig;
    if (s.serialDriver != drv || port->line >= static_cast<unsigned>(drv->nr) || s.port) return -EINVAL;
    port->state = &drv->state[port->line];
    port->minor = drv->tty_driver->minor_start + port->line;
    spin_lock_init(&port->lock);
    s.port = port;

    // Auto-configuration resets the type, so config_port must set a type for set_mctrl and
    // release_port to run later.
    if (port->flags & UPF_BOOT_AUTOCONF) {
        port->type = PORT_UNKNOWN;
        port->ops->config_port(port, UART_CONFIG_TYPE);
    }
    if (port->type != PORT_UNKNOWN) {
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        // Only the DTR bit of the port's mctrl is passed, under the port lock with interrupts off.
        port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
        spin_unlock_irqrestore(&port->lock, flags);
    }

    // The tty device cannot be made when another driver has "ttyS0"; the
    // core says so and still reports success.
    if (s.ttySHeldBy) {
        s.errors.push_back({port->dev, "Cannot register tty device on line 0\n"});
    } else {
        s.ttyMade = true;
        s.ttyDevice = {};
        s.ttyDevice.parent = port->dev;
        s.ttyDevice.devt = MKDEV(static_cast<unsigned>(drv->major), port->minor);
    }

    // Undoes the record of the port and of the tty device, but leaves the port's type as
    // config_port set it and calls no release_port.
    if (s.fail.addPortAfterConfig) {
        s.port = nullptr;
        s.ttyMade = false;
        return s.fail.addPortAfterConfig;
    }
    return 0;
}

// release_port runs only when configuration gave the port a type. Tty device references still held
// at this point are noted.
int uart_remove_one_port(struct uart_driver* drv, struct uart_port* port) {
    auto& s = state();
    s.calls.push_back("uart_remove_one_port");
    if (s.serialDriver != drv || s.port != port) {
        problem("remove of a port not added");
        return -EINVAL;
    }
    if (port->type != PORT_UNKNOWN) port->ops->release_port(port);
    port->type = PORT_UNKNOWN;
    s.port = nullptr;
    s.ttyMade = false;
    if (s.deviceRefs) problem("tty device removed while referenced");
    return 0;
}

// The core's: the time the FIFO's worth of characters takes at this speed
// and framing, plus 20 ms of slack (6.0 on keeps the frame time instead).
void uart_update_timeout(struct uart_port* port, unsigned int cflag, unsigned int baud) {
    // The bit count is start plus data plus stop plus parity bits. CSIZE >> 4 is 0 to 3 for CS5 to
    // CS8, so CS8 with one stop bit and no parity gives 7 + 3 = 10.
    unsigned bits = 7 + ((cflag & CSIZE) >> 4) + ((cflag & CSTOPB) ? 1 : 0) + ((cflag & PARENB) ? 1 : 0);
    // bits is computed first but is not used when baud is 0; that case is noted and the port is
    // left unchanged.
    if (!baud) {
        problem("uart_update_timeout with no speed");
        return;
    }
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
    // Rounded up: 10 bits at 9600 baud gives (10e9 + 9599) / 9600 = 1041667 ns.
    port->frame_time = static_cast<unsigned>((bits * NSEC_PER_SEC + baud - 1) / baud);
#else
    port->timeout = (HZ * bits * port->fifosize) / baud + HZ / 50;
#endif
}

// Records how many bytes were still pending and whether the port lock was held, so tests can check
// when the driver asks for more data.
void uart_write_wakeup(struct uart_port* port) { state().wakeups.push_back({sim::txPending(port), sim::portLocked()}); }

} // extern "C"
