/*
 * The simulated kernel: the few kernel interfaces that driver/ttyaux.c uses,
 * declared in user space so that the driver's own source compiles unchanged.
 * Every stand-in <linux/...> header (tests/driver/sim/kernel/linux, on the
 * include path of the driver alone) includes this one file.
 *
 * SIM_LINUX_VERSION_CODE (set by the build) picks the API generation: the
 * structures and prototypes below change shape where the real kernel did
 * (old termios const in 6.1, port timeout -> frame_time in 6.0, transmit
 * buffer as kfifo in 6.10, void remove in 6.11, no ioremap_nocache in 5.6).
 * The device-tree, clock and devres calls exist in every generation; the
 * simulated machine is the hub's ARM (CONFIG_ARM).
 *
 * The behaviour behind these declarations is in kernel_sim.cpp; tests look at
 * it through sim/state.h. This is test code: it records and injects failures,
 * it does not drive hardware.
 */
#ifndef TTYAUX_SIM_KERNEL_H
#define TTYAUX_SIM_KERNEL_H

/* The kernel's own names (__u32, __iomem) and its casts of numbers to pointers. */
/* NOLINTBEGIN(bugprone-reserved-identifier,performance-no-int-to-ptr) */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_ARM 1
#define CONFIG_COMMON_CLK 1

/* ---- error numbers (the kernel's, equal to the C library's) ------------- */
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef EIO
/* Each error number is defined only when the C library's headers have not already defined it, so
   the two spellings always agree; EPROBE_DEFER has no library counterpart and is defined
   unconditionally. */
#define EIO 5
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#define EPROBE_DEFER 517 /* kernel-internal: probe again later */

/* Bounds the range IS_ERR treats as an error: the last 4095 addresses, which are exactly
   ERR_PTR(-1) through ERR_PTR(-4095). */
#define MAX_ERRNO 4095

/* Encodes a negative errno as an address at the very top of the address space. For example,
   ERR_PTR(-ENOMEM) is (unsigned long)-12; IS_ERR accepts it, and PTR_ERR turns it back into -12. */
static inline void *ERR_PTR(long error)
{
	return (void *)error;
}

static inline long PTR_ERR(const void *ptr)
{
	return (long)ptr;
}

/* True only for the top MAX_ERRNO addresses. NULL does not count as an error here, so a call that
   fails with NULL needs its own check. */
static inline bool IS_ERR(const void *ptr)
{
	return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}

/* ---- version ---------------------------------------------------------- */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
/* Set by the build through SIM_LINUX_VERSION_CODE. For example, KERNEL_VERSION(6, 10, 0) is (6 <<
   16) + (10 << 8) = 0x060a00, and comparing against such values decides which fields and
   prototypes below exist. */
#define LINUX_VERSION_CODE SIM_LINUX_VERSION_CODE

/* ---- types and annotations --------------------------------------------- */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uint32_t __u32;
/* Resource addresses are 64-bit, so resource_size and the region overlap tests in kernel_sim.cpp
   do their arithmetic in u64. */
typedef u64 resource_size_t;
typedef unsigned int upf_t;
typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;
/* dev_t: the C library's (sys/types.h), wide enough for MKDEV below. */

#define MINORBITS 20
/* These split a dev_t with 20 minor bits, the layout MKDEV builds. MKDEV(4, 64) is (4 << 20) | 64
   = 0x400040, and MAJOR and MINOR of that give back 4 and 64. */
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & ((1U << MINORBITS) - 1)))
/* The minor is not masked, so a minor of 1 << MINORBITS or more overlaps the major bits. */
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))
#define TTY_MAJOR 4

/* DIV_ROUND_UP(10, 4) is (10 + 3) / 4 = 3. The divisor d is evaluated twice. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

#define __iomem
#ifndef __cplusplus
/* Kernel-only spellings, kept away from the C++ library (glibc has __init). */
#define __init
#define __exit
#endif

/* ---- time ---------------------------------------------------------------- */
#define HZ 100
#define NSEC_PER_MSEC 1000000ULL
#define NSEC_PER_SEC 1000000000ULL
#define USEC_PER_SEC 1000000UL

/* Sleeps are the tests' to fill (sim::State::onSleep); never in atomic context. */
void usleep_range(unsigned long min, unsigned long max);

/* With HZ at 100, one jiffy is 10,000,000 ns. The cast to u64 happens before the multiply, so
   large jiffy counts do not overflow unsigned long. */
static inline u64 jiffies_to_nsecs(const unsigned long j)
{
	return (u64)j * (NSEC_PER_SEC / HZ);
}

/* A plain 64-by-32 division; a zero divisor is not checked here. */
static inline u64 div_u64(u64 dividend, u32 divisor)
{
	return dividend / divisor;
}

/* ---- module ------------------------------------------------------------- */
struct module {
	const char *name;
};
/* Defined in kernel_sim.cpp with the name "ttyaux"; THIS_MODULE points at it. */
extern struct module sim_this_module;
#define THIS_MODULE (&sim_this_module)

/* The module's entry points become callable functions for the tests. */
int sim_module_init(void);
/* The driver's own module_init and module_exit lines define these two functions, so the tests can
   load and unload the module by calling them. */
void sim_module_exit(void);
#ifndef __cplusplus
/* Expands to a definition of sim_module_init that calls fn. The trailing extern declaration takes
   the semicolon the driver writes after module_init(...), keeping the line valid C. */
#define module_init(fn) \
	int sim_module_init(void) { return fn(); } extern int sim_module_init_
#define module_exit(fn) \
	void sim_module_exit(void) { fn(); } extern int sim_module_exit_
/* The text is discarded. Each macro becomes an extern declaration so that the semicolon following
   it in the driver still ends a declaration. */
#define MODULE_DESCRIPTION(text) extern int sim_module_description_
#define MODULE_LICENSE(text) extern int sim_module_license_
#define MODULE_AUTHOR(text) extern int sim_module_author_
/* Defines the global through which tests reach the driver's match table. The name must be an
   of_device_id array, so only the "of" table type fits. */
#define MODULE_DEVICE_TABLE(type, name) \
	const struct of_device_id *const sim_module_device_table = name
#endif

/* ---- devices and the platform bus --------------------------------------- */
struct device_node {
	const char *full_name;
	int uart_alias;   /* what of_alias_get_id(np, "uart") answers */
	int irq;          /* what platform_get_irq(pdev, 0) answers */
	const char *compatible;
};

/* The match scan in kernel_sim.cpp stops at the first entry whose compatible string is empty, so a
   table must end with a zeroed entry. */
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};
/* The module's device table, as MODULE_DEVICE_TABLE(of, ...) names it. */
extern const struct of_device_id *const sim_module_device_table;

/* platform_device_unregister calls release after the device leaves the bus, and a device without
   one is reported as a problem. The simulated bus clears driver_data after remove. devt identifies
   the tty device that the core makes. */
struct device {
	struct device_node *of_node;
	void *driver_data;
	void (*release)(struct device *dev);
	struct device *parent;
	dev_t devt;
};

/* The children are the tty devices the serial core made for added ports. */
struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data));
/* Gives back a reference taken by device_find_child; a NULL device is accepted and ignored. */
void put_device(struct device *dev);

struct resource;

/* resource points at num_resources entries, which platform_get_resource scans by flag. */
struct platform_device {
	const char *name;
	int id;
	struct device dev;
	u32 num_resources;
	struct resource *resource;
};

/* A device with an of_node is matched only through of_match_table; a device without one is matched
   through name. */
struct device_driver {
	const char *name;
	struct module *owner;
	const struct of_device_id *of_match_table;
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
/* From 6.11 on, remove returns nothing and the simulated bus records 0 as its result; before that,
   the bus records what remove returned. */
typedef void sim_remove_ret;
#else
typedef int sim_remove_ret;
#endif

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	sim_remove_ret (*remove)(struct platform_device *pdev);
	struct device_driver driver;
};

int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);

/* The simulated bus clears this after remove, so a later platform_get_drvdata returns NULL. */
static inline void platform_set_drvdata(struct platform_device *pdev,
					void *data)
{
	pdev->dev.driver_data = data;
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return pdev->dev.driver_data;
}

/* Answers the node's uart_alias when the stem is "uart", and -ENODEV for any other stem. */
int of_alias_get_id(struct device_node *np, const char *stem);

/* ---- platform resources, released with the device's binding (devres) ---- */
#define IORESOURCE_MEM 0x00000200

/* end is inclusive: a start of 0x20215040 with an end of 0x2021506f gives resource_size 0x2f + 1 =
   0x30 bytes. */
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
};

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

/* num counts only the entries whose flags share a bit with type. With entries [MEM, other, MEM],
   num 1 returns the third entry. */
struct resource *platform_get_resource(struct platform_device *pdev,
				       unsigned int type, unsigned int num);
/* Reports failure as an ERR_PTR, not as NULL; the region and the mapping are given back when the
   device's binding ends. */
void __iomem *devm_ioremap_resource(struct device *dev,
				    const struct resource *res);
/* Answers the device node's irq when it is positive, and -ENXIO otherwise. */
int platform_get_irq(struct platform_device *pdev, unsigned int num);

/* ---- clocks --------------------------------------------------------------- */
struct clk;

/* Failure comes back as an ERR_PTR. The reference is dropped automatically when the binding ends,
   so the driver does not put it. */
struct clk *devm_clk_get(struct device *dev, const char *id);
/* Enables nest by count: the first enable turns on the mini UART's aux enable bit, and the disable
   that brings the count back to zero turns it off. */
int clk_prepare_enable(struct clk *clk);
void clk_disable_unprepare(struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
/* NOTIFY_BAD carries the stop bit 0x8000, so a PRE_RATE_CHANGE callback answering it vetoes the
   change; the simulation only passes that answer back from changeClockRate. */
#define NOTIFY_BAD (0x8000 | 0x0002)
/* The three actions are distinct bits, so a callback can test each one separately. */
#define PRE_RATE_CHANGE (1UL << 0)
#define POST_RATE_CHANGE (1UL << 1)
#define ABORT_RATE_CHANGE (1UL << 2)

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action,
			     void *data);
/* The simulated clock keeps a single registered block and calls only notifier_call; next and
   priority are not read. */
struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority;
};

/* One rate change hands the same old and new rates to both the PRE call and the following POST or
   ABORT call. */
struct clk_notifier_data {
	struct clk *clk;
	unsigned long old_rate;
	unsigned long new_rate;
};

int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);

void sim_dev_err(const struct device *dev, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
void sim_dev_warn(const struct device *dev, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
/* All three forward to recording functions; pr_err uses a NULL device and lands in the same error
   list as dev_err. */
#define dev_err(dev, ...) sim_dev_err((dev), __VA_ARGS__)
#define dev_warn(dev, ...) sim_dev_warn((dev), __VA_ARGS__)
#define pr_err(...) sim_dev_err(NULL, __VA_ARGS__)

/* ---- memory regions and register access --------------------------------- */
struct resource *request_mem_region(resource_size_t start, resource_size_t n,
				    const char *name);
void release_mem_region(resource_size_t start, resource_size_t n);

void __iomem *ioremap(resource_size_t offset, unsigned long size);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
/* Declared only before 5.6, so a driver that still calls it does not compile against newer
   generations. */
void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size);
#endif
void iounmap(volatile void __iomem *addr);

/* Nothing is read or written in memory: the address is decoded, and it must lie in the mapped
   window or be one of the aux block's fixed virtual addresses. */
u32 readl(const volatile void __iomem *addr);
void writel(u32 value, volatile void __iomem *addr);

/* ---- locks ---------------------------------------------------------------- */
typedef struct {
	/* locked is a flag, not a counter. Taking a lock that is already held is reported as a problem
	   rather than waited for. */
	int locked;
} spinlock_t;

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
unsigned long sim_spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
/* Assigns flags through a helper, as the kernel's macro does. The helper answers 1 when interrupts
   were already off and 0 otherwise, and spin_unlock_irqrestore restores that state. */
#define spin_lock_irqsave(lock, flags) \
	do { (flags) = sim_spin_lock_irqsave(lock); } while (0)

/* ---- interrupts ------------------------------------------------------------ */
typedef enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
} irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
#define IRQF_SHARED 0x00000080

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
		const char *name, void *dev);
void free_irq(unsigned int irq, void *dev_id);

/* ---- termios (the kernel's values, not the C library's) ------------------ */
#define NCCS 19
/* When CBAUD in c_cflag is BOTHER, c_ispeed and c_ospeed carry the exact rate instead of a coded
   one. */
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

/* CBAUD covers the low four bits plus the extension bit 0010000. An extended code indexes the rate
   table at its low part + 15, so B57600 (0010001) maps to index 16. */
#define CBAUD	0010017
#define B0	0000000
#define B9600	0000015
#define B38400	0000017
/* BOTHER is the extension bit with a zero low part; it means the speed is held in the speed fields
   rather than coded. */
#define BOTHER	0010000
#define B57600	0010001
#define B115200	0010002
#define B921600	0010007
/* B4000000 sets every CBAUD bit, giving index 15 + 15 = 30, the last entry of the rate table. */
#define B4000000 0010017
#define CSIZE	0000060
#define CS5	0000000
#define CS7	0000040
#define CS8	0000060
#define CSTOPB	0000100
#define CREAD	0000200
#define PARENB	0000400
#define PARODD	0001000
#define CMSPAR	010000000000
#define HUPCL	0002000
#define CLOCAL	0004000
#define CRTSCTS	020000000000

/* Answers 0 for B0 and for any code beyond the rate table. */
speed_t tty_termios_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud,
				  speed_t obaud);

/* ---- tty, flip buffer, transmit buffer ------------------------------------ */
#define TTY_NORMAL 0
#define TTY_OVERRUN 4
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
/* Answered by a port's tx_empty operation when the transmitter is idle. */
#define TIOCSER_TEMT 0x01

struct tty_struct {
	/* Read by uart_tx_stopped together with the port's hw_stopped. */
	int stopped;
};

/* The 6.10 kfifo, reduced to what a driver reads: free-running indices. */
struct sim_kfifo {
	/* mask is the size minus 1, with the size a power of two. in and out grow freely and wrap at
	   the top of unsigned int, so in - out stays the length across a wrap: in 2 and out 0xfffffffe
	   give 4. */
	u8 *buf;
	unsigned int in;
	unsigned int out;
	unsigned int mask;
};

/* Takes the byte at out & mask and advances out. On an empty fifo it answers 0 and leaves *val
   untouched. */
static inline unsigned int sim_kfifo_get(struct sim_kfifo *fifo, u8 *val)
{
	if (fifo->in == fifo->out)
		return 0;
	*val = fifo->buf[fifo->out & fifo->mask];
	fifo->out++;
	return 1;
}

#define kfifo_is_empty(fifo) ((fifo)->in == (fifo)->out)
#define kfifo_len(fifo) ((fifo)->in - (fifo)->out)
#define kfifo_get(fifo, val) sim_kfifo_get((fifo), (val))

struct tty_port {
	struct tty_struct *tty;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
	/* Exists only from 6.10 on; before that, pending transmit bytes are in uart_state.xmit. */
	struct sim_kfifo xmit_fifo;
#endif
};

int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
int tty_dev_name_to_number(const char *name, dev_t *number);
void tty_flip_buffer_push(struct tty_port *port);

struct circ_buf {
	/* head is where the next byte is written and tail is the next byte out; both stay within 0 to
	   size - 1. */
	char *buf;
	int head;
	int tail;
};
/* Requires a power-of-two size. With head 2, tail 4094 and size 4096, (2 - 4094) & 4095 gives 4. */
#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))

/* ---- serial core ------------------------------------------------------------ */
#define PORT_UNKNOWN 0
#define UPIO_MEM 2
/* When this flag is set in a port's flags, uart_add_one_port resets the type and calls config_port
   with UART_CONFIG_TYPE. */
#define UPF_BOOT_AUTOCONF ((upf_t)(1U << 28))
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)
/* Size of both transmit buffer forms. Being a power of two lets masking with UART_XMIT_SIZE - 1
   wrap the indices. */
#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

struct uart_icount {
	__u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk,
		buf_overrun;
};

struct uart_state {
	struct tty_port port;
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 10, 0)
	struct circ_buf xmit;
#endif
};

#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_chars_pending(circ) \
	(CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))

struct uart_ops;
struct console;

/* uart_add_one_port initialises lock and fills state and minor from line; the driver supplies the
   remaining fields before adding the port. */
struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char __iomem *membase;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	upf_t flags;
	/* uart_tx_stopped reads this together with the tty's stopped flag. */
	int hw_stopped;
	unsigned int mctrl;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
	/* Nanoseconds per character, set by uart_update_timeout. With CS8, one stop bit and no parity,
	   a character is 10 bits, so 115200 baud gives ceil(10e9 / 115200) = 86806. */
	unsigned int frame_time;
#else
	/* Jiffies, computed as HZ * bits * fifosize / baud + HZ / 50. With 10 bits, a fifosize of 8
	   and 115200 baud, that is 8000 / 115200 = 0, plus 2, giving 2. */
	unsigned int timeout;
#endif
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	resource_size_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	void *private_data;
};

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
/* Expands to a type and is written as SIM_OLD_TERMIOS *old; from 6.1 on, the previous termios is
   read-only to the driver. */
#define SIM_OLD_TERMIOS const struct ktermios
#else
#define SIM_OLD_TERMIOS struct ktermios
#endif

/* Of these operations, the simulated core itself calls config_port and set_mctrl when a port is
   added, and release_port when it is removed. */
struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *termios,
			    SIM_OLD_TERMIOS *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	void (*pm)(struct uart_port *, unsigned int state,
		   unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

struct tty_driver;

/* The simulated core requires nr to be 1. uart_register_driver fills state and tty_driver, and
   uart_unregister_driver clears them. */
struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
void uart_write_wakeup(struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag,
			 unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port,
				struct ktermios *termios,
				SIM_OLD_TERMIOS *old, unsigned int min,
				unsigned int max);

/* Dereferences port->state, so it only works once uart_add_one_port has set that field. A NULL tty
   counts as not stopped. */
static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;

	return (tty && tty->stopped) || port->hw_stopped;
}

#ifdef __cplusplus
}
#endif

/* NOLINTEND(bugprone-reserved-identifier,performance-no-int-to-ptr) */

#endif /* TTYAUX_SIM_KERNEL_H */
