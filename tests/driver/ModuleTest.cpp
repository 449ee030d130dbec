// The hub's 4.1 kernel: module load and unload, probe and remove of the
// module's own device, the registrations, their order, the unwinding when a
// step fails (a port that does not come up fails the load), and the port
// record that probe fills. Device-tree kernels: DeviceTreeTest.cpp.
#include "DriverTest.h"

#include <algorithm>
#include <cstring>

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 6, 0)

namespace {

using Calls = std::vector<std::string>;

// ModuleTest adds nothing to DriverTest. It only groups these cases, which are built only below
// kernel 4.6, where the module creates its own device instead of getting one from the device tree.
class ModuleTest : public DriverTest {};

TEST_F(ModuleTest, InitRegistersSerialDriverThenDeviceThenPlatformDriver) {
    ASSERT_NO_FATAL_FAILURE(load());
    // platform_driver_register is expected to run probe at once, because the device already
    // exists. Probe's uart_add_one_port then leads to request_mem_region and the mapping inside
    // the same call. So a reorder of the three registrations would move or drop the probe line.
    EXPECT_EQ(sim::state().calls, (Calls{
                                      "uart_register_driver ttyS",
                                      "platform_device_register ttyS.0",
                                      "platform_driver_register ttyS",
                                      "probe ttyS.0",
                                      "uart_add_one_port",
                                      "request_mem_region",
                                      kMapFunction,
                                  }));
}

TEST_F(ModuleTest, SerialDriverFailureNamesWhatToFree) {
    // The failure is forced on the first registration, so only the error path's message is
    // produced.
    sim::state().fail.uartRegisterDriver = -EBUSY;
    EXPECT_EQ(sim_module_init(), -EBUSY);
    // The error is matched by substrings only, so its wording around the driver name, the major
    // and minor numbers and the 8250.nr_uarts=0 boot parameter may change freely.
    ASSERT_EQ(sim::state().errors.size(), 1u);
    const std::string& text = sim::state().errors[0].text;
    EXPECT_NE(text.find("ttyS"), std::string::npos) << text;
    EXPECT_NE(text.find("major 205, minor 65"), std::string::npos) << text;
    EXPECT_NE(text.find("8250.nr_uarts=0"), std::string::npos) << text;
}

TEST_F(ModuleTest, SerialDriverIsTtySMajor205Minor65WithOnePortAndNoConsole) {
    ASSERT_NO_FATAL_FAILURE(load());
    const uart_driver* drv = sim::state().serialDriver;
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->owner, THIS_MODULE);
    EXPECT_STREQ(drv->driver_name, "ttyS");
    EXPECT_STREQ(drv->dev_name, "ttyS");
    EXPECT_EQ(drv->major, 205);
    EXPECT_EQ(drv->minor, 65);
    EXPECT_EQ(drv->nr, 1);
    EXPECT_EQ(drv->cons, nullptr);
    EXPECT_EQ(port->minor, 65u);
}

TEST_F(ModuleTest, PlatformDeviceIsTtyS0WithoutResourcesAndWithARelease) {
    ASSERT_NO_FATAL_FAILURE(load());
    const platform_device* pdev = moduleDevice();
    EXPECT_STREQ(pdev->name, "ttyS");
    EXPECT_EQ(pdev->id, 0);
    // The module's own device carries no resources and no node, so probe has to supply the address
    // and interrupt itself.
    EXPECT_EQ(pdev->num_resources, 0u);
    EXPECT_EQ(pdev->resource, nullptr);
    EXPECT_EQ(pdev->dev.of_node, nullptr);
    // A non-null release is required, since the device unregister calls it. The "release ttyS.0"
    // entries in the unwinding traces come from that call.
    EXPECT_NE(pdev->dev.release, nullptr);
}

TEST_F(ModuleTest, PlatformDriverIsMatchedByTheNameTtyS) {
    ASSERT_NO_FATAL_FAILURE(load());
    const platform_driver* drv = sim::state().platformDriver;
    ASSERT_NE(drv, nullptr);
    EXPECT_STREQ(drv->driver.name, "ttyS");
    EXPECT_EQ(drv->driver.owner, THIS_MODULE);
    EXPECT_NE(drv->probe, nullptr);
    EXPECT_NE(drv->remove, nullptr);
}

TEST_F(ModuleTest, SerialDriverFailureIsReturnedAndNothingElseRegistered) {
    sim::state().fail.uartRegisterDriver = -ENOMEM;
    EXPECT_EQ(sim_module_init(), -ENOMEM);
    // When the first step fails, nothing is unwound, not even uart_unregister_driver, because
    // nothing was registered yet.
    EXPECT_EQ(sim::state().calls, (Calls{"uart_register_driver ttyS"}));
}

TEST_F(ModuleTest, DeviceFailureUnregistersTheSerialDriver) {
    sim::state().fail.platformDeviceRegister = -ENOMEM;
    EXPECT_EQ(sim_module_init(), -ENOMEM);
    // Unwinding runs in reverse order of registration, and stops at what succeeded.
    EXPECT_EQ(sim::state().calls, (Calls{
                                      "uart_register_driver ttyS",
                                      "platform_device_register ttyS.0",
                                      "uart_unregister_driver ttyS",
                                  }));
}

TEST_F(ModuleTest, PlatformDriverFailureUnregistersDeviceThenSerialDriver) {
    sim::state().fail.platformDriverRegister = -EBUSY;
    EXPECT_EQ(sim_module_init(), -EBUSY);
    // The "release ttyS.0" entry sits between the device unregister and the serial driver
    // unregister. The device's release runs inside platform_device_unregister.
    EXPECT_EQ(sim::state().calls, (Calls{
                                      "uart_register_driver ttyS",
                                      "platform_device_register ttyS.0",
                                      "platform_driver_register ttyS",
                                      "platform_device_unregister ttyS.0",
                                      "release ttyS.0",
                                      "uart_unregister_driver ttyS",
                                  }));
}

TEST_F(ModuleTest, ExitUnregistersPlatformDriverThenDeviceThenSerialDriver) {
    ASSERT_NO_FATAL_FAILURE(load());
    // The calls made by the load are cleared, so only the exit sequence is compared.
    sim::state().calls.clear();
    unload();
    // Unregistering the platform driver runs remove. remove takes the port out, and the core's
    // release_port frees the region before unmapping. Only then are the device and the serial
    // driver unregistered.
    EXPECT_EQ(sim::state().calls, (Calls{
                                      "platform_driver_unregister ttyS",
                                      "remove ttyS.0",
                                      "uart_remove_one_port",
                                      "release_mem_region",
                                      "iounmap",
                                      "platform_device_unregister ttyS.0",
                                      "release ttyS.0",
                                      "uart_unregister_driver ttyS",
                                  }));
}

TEST_F(ModuleTest, ModuleLoadsAgainAfterUnload) {
    ASSERT_NO_FATAL_FAILURE(load());
    unload();
    // A clean unload must leave no leaked registration, region or mapping; otherwise the reload
    // below would fail.
    EXPECT_EQ(sim::state().problems, none());
    sim::reset();
    ASSERT_NO_FATAL_FAILURE(load());
    // Type 110 after the reload shows that the core's configuration ran again on the reused port
    // record.
    EXPECT_EQ(port->type, 110u);
    EXPECT_NE(port->membase, nullptr);
}

TEST_F(ModuleTest, ProbeEnablesTheMiniUartBeforeAnythingElse) {
    ASSERT_NO_FATAL_FAILURE(load());
    std::vector<std::string> t = sim::trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "w AUX_ENABLE 0x1");
    // The enable write comes first and appears exactly once per load, so neither the serial driver
    // nor probe repeats it.
    EXPECT_EQ(std::count(t.begin(), t.end(), "w AUX_ENABLE 0x1"), 1);
}

TEST_F(ModuleTest, ProbeFillsThePortRecord) {
    ASSERT_NO_FATAL_FAILURE(load());
    // The operations table must be the one in the port the core was offered, not a copy with
    // different entries.
    EXPECT_EQ(port->ops, sim::state().offered->ops);
    EXPECT_NE(port->ops, nullptr);
    EXPECT_EQ(port->flags, UPF_BOOT_AUTOCONF);
    // The flag is also compared with its literal value, so a change in the header's constant would
    // show here.
    EXPECT_EQ(port->flags, 0x10000000u);
    EXPECT_EQ(port->fifosize, 8u);
    EXPECT_EQ(port->mapbase, 0x20215040u);
    EXPECT_EQ(port->uartclk, 250000000u);
    EXPECT_EQ(port->iotype, UPIO_MEM);
    EXPECT_EQ(port->irq, 29u);
    EXPECT_EQ(port->line, 0u);
    EXPECT_EQ(port->dev, &moduleDevice()->dev);
    EXPECT_EQ(port->type, 110u);
    // membase is non-null after load only because the core's configuration, run while adding the
    // port, mapped the window.
    EXPECT_NE(port->membase, nullptr);
    EXPECT_EQ(port->iobase, 0u);
    EXPECT_EQ(port->x_char, 0);
    EXPECT_EQ(port->custom_divisor, 0u);
    EXPECT_EQ(port->cons, nullptr);
}

TEST_F(ModuleTest, CharacterTimeoutIsFiveJiffies) {
    ASSERT_NO_FATAL_FAILURE(load());
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
    // The core's bound is frame_time * fifosize + 20 ms; 5 jiffies at HZ 100.
    EXPECT_EQ(port->frame_time, 3750000u);
    // Worked: 3750000 ns times the 8-entry FIFO is 30 ms, and 30 ms plus 20 ms gives 50 ms.
    EXPECT_EQ(uint64_t(port->frame_time) * port->fifosize + 20 * NSEC_PER_MSEC, jiffies_to_nsecs(5));
#else
    EXPECT_EQ(port->timeout, 5u);
#endif
}

// The port record outlives an unload, since the reload below asserts the same pointer. So probe
// must zero fields it does not set itself, or values from an earlier session would leak into the
// new one.
TEST_F(ModuleTest, ProbeZeroesWhatAnEarlierLoadLeftInThePort) {
    ASSERT_NO_FATAL_FAILURE(load());
    uart_port* record = port;
    unload();
    // These fields are scribbled after the unload, while no driver holds the record.
    record->x_char = 0x13;
    record->custom_divisor = 7;
    record->hw_stopped = 1;
    record->icount.rx = 99;
    record->read_status_mask = 0xff;
    EXPECT_EQ(sim::state().problems, none());
    sim::reset();
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(port, record);
    EXPECT_EQ(port->x_char, 0);
    EXPECT_EQ(port->custom_divisor, 0u);
    EXPECT_EQ(port->hw_stopped, 0);
    EXPECT_EQ(port->icount.rx, 0u);
    EXPECT_EQ(port->read_status_mask, 0u);
}

TEST_F(ModuleTest, ProbeStoresThePortAsDriverData) {
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(platform_get_drvdata(moduleDevice()), port);
    ASSERT_EQ(sim::state().probes.size(), 1u);
    // Each probe's return value is recorded, and exactly one probe ran during the load.
    EXPECT_EQ(sim::state().probes[0].result, 0);
}

// A second device with id 0 is registered while the first is still bound and mapped.
TEST_F(ModuleTest, SecondProbeWhileMappedIsBusy) {
    ASSERT_NO_FATAL_FAILURE(load());
    TestDevice twin(0);
    sim::state().calls.clear();
    sim::clearTrace();
    ASSERT_EQ(platform_device_register(&twin.pdev), 0);
    EXPECT_EQ(sim::state().probes.back().result, -EBUSY);
    // The busy probe adds no port and maps nothing; only the registration and the probe itself
    // appear.
    EXPECT_EQ(sim::state().calls, (Calls{"platform_device_register ttyS.0", "probe ttyS.0"}));
    // Even the rejected probe enables the mini UART, because the enable write precedes the busy
    // check.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"w AUX_ENABLE 0x1"}));
    // The port stays the first device's, and so does its mapping.
    EXPECT_EQ(sim::state().port, port);
    EXPECT_NE(port->membase, nullptr);
    platform_device_unregister(&twin.pdev);
}

TEST_F(ModuleTest, DeviceWithIndexOneIsRejected) {
    ASSERT_NO_FATAL_FAILURE(load());
    TestDevice second(1);
    sim::clearTrace();
    ASSERT_EQ(platform_device_register(&second.pdev), 0);
    // Only index 0 has a port, so id 1 is rejected with -EINVAL.
    EXPECT_EQ(sim::state().probes.back().result, -EINVAL);
    // The enable register is written before the index is looked at.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"w AUX_ENABLE 0x1"}));
    // A rejected probe leaves no driver data behind.
    EXPECT_EQ(platform_get_drvdata(&second.pdev), nullptr);
    platform_device_unregister(&second.pdev);
}

TEST_F(ModuleTest, DeviceTreeAliasZeroGivesPortZero) {
    ASSERT_NO_FATAL_FAILURE(load());
    // The module's device is unbound first, so the port is free for the device-tree device.
    sim::unbind(moduleDevice());
    // The node's second field is the alias number that probe looks up. The tests below use 1 and
    // -ENODEV there.
    device_node node = {"/soc/serial@7e215040", 0, 0, nullptr};
    // The device is registered with id -1. Probe replaces that with the alias, so the id reads 0
    // afterwards.
    TestDevice dt(-1, &node);
    ASSERT_EQ(platform_device_register(&dt.pdev), 0);
    EXPECT_EQ(sim::state().probes.back().result, 0);
    // Probe asks for the alias under the stem "uart" exactly once.
    EXPECT_EQ(sim::state().aliasStems, (std::vector<std::string>{"uart"}));
    EXPECT_EQ(dt.pdev.id, 0);
    ASSERT_NE(sim::state().port, nullptr);
    EXPECT_EQ(sim::state().port->line, 0u);
    EXPECT_EQ(sim::state().port->dev, &dt.pdev.dev);
    platform_device_unregister(&dt.pdev);
}

TEST_F(ModuleTest, DeviceTreeAliasOtherThanZeroIsRejected) {
    ASSERT_NO_FATAL_FAILURE(load());
    sim::unbind(moduleDevice());
    device_node node = {"/soc/serial@7e215040", 1, 0, nullptr};
    TestDevice dt(0, &node);
    ASSERT_EQ(platform_device_register(&dt.pdev), 0);
    EXPECT_EQ(sim::state().probes.back().result, -EINVAL);
    // The id is overwritten with the alias before the alias is checked, so it stays 1 even though
    // the probe fails.
    EXPECT_EQ(dt.pdev.id, 1) << "the alias is stored as the device's id";
    platform_device_unregister(&dt.pdev);
}

TEST_F(ModuleTest, DeviceTreeNodeWithoutAliasIsRejected) {
    ASSERT_NO_FATAL_FAILURE(load());
    sim::unbind(moduleDevice());
    // -ENODEV stands for a failed alias lookup, which probe turns into -EINVAL.
    device_node node = {"/soc/serial@7e215040", -ENODEV, 0, nullptr};
    TestDevice dt(0, &node);
    ASSERT_EQ(platform_device_register(&dt.pdev), 0);
    EXPECT_EQ(sim::state().probes.back().result, -EINVAL);
    platform_device_unregister(&dt.pdev);
}

// A probe that adds no port fails the load with its error, and everything
// registered so far is undone; the message says what to free.
TEST_F(ModuleTest, AddFailureBeforeConfigurationFailsTheLoadAndMapsNothing) {
    // The add fails before the core's configuration, so no region is requested and nothing is
    // mapped.
    sim::state().fail.addPortBeforeConfig = -EINVAL;
    EXPECT_EQ(sim_module_init(), -EINVAL);
    EXPECT_EQ(sim::state().probes.at(0).result, -EINVAL);
    EXPECT_TRUE(sim::state().mappings.empty());
    ASSERT_NE(sim::state().offered, nullptr);
    EXPECT_EQ(sim::state().offered->membase, nullptr);
    // The platform driver, the device and the serial driver are all unregistered again, as when a
    // registration step fails.
    EXPECT_EQ(sim::state().platformDriver, nullptr);
    EXPECT_TRUE(sim::state().devices.empty());
    EXPECT_EQ(sim::state().serialDriver, nullptr);
    ASSERT_EQ(sim::state().errors.size(), 1u);
    EXPECT_NE(sim::state().errors[0].text.find("8250.nr_uarts=0"), std::string::npos);

    // Nothing stayed mapped or registered: the next load succeeds.
    sim::state().fail.addPortBeforeConfig = 0;
    // The forced failure is switched off first; otherwise the load below would fail the same way.
    ASSERT_NO_FATAL_FAILURE(load());
}

TEST_F(ModuleTest, AddFailureAfterConfigurationFailsTheLoadAndReleasesRegionAndMapping) {
    // Here the add fails after the configuration had requested the region and mapped it.
    sim::state().fail.addPortAfterConfig = -ENOMEM;
    EXPECT_EQ(sim_module_init(), -ENOMEM);
    ASSERT_NE(sim::state().offered, nullptr);
    EXPECT_EQ(sim::state().offered->membase, nullptr);
    // The core's configuration had claimed both; nothing later gives them back.
    EXPECT_TRUE(sim::state().regions.empty());
    EXPECT_FALSE(sim::state().mapped);
    // Exactly one unmap shows the driver gave back the core's mapping itself.
    EXPECT_EQ(sim::state().unmaps, 1);
    // The serial driver is unregistered last, matching the order of the other unwinding paths.
    EXPECT_EQ(sim::state().calls.back(), "uart_unregister_driver ttyS");

    // So a later load finds the region free.
    sim::state().fail.addPortAfterConfig = 0;
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(port->type, 110u);
}

// The core adds the port without its tty device when another driver's
// "ttyS0" is in sysfs, and only logs: the load fails instead.
TEST_F(ModuleTest, TakenNameFailsTheLoadAndHoldsNothing) {
    // The simulated sysfs reports ttyS0 as taken by a device with major 4, minor 64. The port
    // would then be added without its tty device.
    sim::state().ttySHeldBy = MKDEV(4u, 64u);
    EXPECT_EQ(sim_module_init(), -EBUSY);
    // No port is left published, so the serial core no longer refers to the record.
    EXPECT_EQ(sim::state().port, nullptr);
    EXPECT_TRUE(sim::state().regions.empty());
    EXPECT_FALSE(sim::state().mapped);
    EXPECT_EQ(sim::state().serialDriver, nullptr);
    EXPECT_EQ(sim::state().platformDriver, nullptr);
    ASSERT_FALSE(sim::state().errors.empty());
    EXPECT_NE(sim::state().errors.back().text.find("8250.nr_uarts=0"), std::string::npos);

    // The name is freed again, so the same load must now succeed.
    sim::state().ttySHeldBy = 0;
    ASSERT_NO_FATAL_FAILURE(load());
}

TEST_F(ModuleTest, RemoveTakesThePortOutAndClearsTheMapping) {
    ASSERT_NO_FATAL_FAILURE(load());
    sim::unbind(moduleDevice());
    // Unbinding runs remove once, and remove returns 0.
    EXPECT_EQ(sim::state().removeResults, (std::vector<int>{0}));
    EXPECT_EQ(sim::state().port, nullptr);
    // remove clears membase in the record, so a later probe sees an unmapped port.
    EXPECT_EQ(port->membase, nullptr);
    EXPECT_TRUE(sim::state().regions.empty());
    EXPECT_FALSE(sim::state().mapped);

    // The port can be probed again.
    EXPECT_EQ(sim::bind(moduleDevice()), 0);
    EXPECT_NE(port->membase, nullptr);
}

TEST_F(ModuleTest, DeviceReleaseCallbackDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(load());
    platform_device* pdev = moduleDevice();
    platform_device before;
    // The whole device is snapshotted, so any write by the release callback would show in the
    // comparison.
    std::memcpy(&before, pdev, sizeof before);
    sim::state().calls.clear();
    sim::clearTrace();
    pdev->dev.release(&pdev->dev);
    // Bytes on purpose: the callback must write nothing at all.
    EXPECT_EQ(std::memcmp(&before, pdev, sizeof before), 0); // NOLINT(bugprone-suspicious-memory-comparison)
    // The release callback also makes no simulated kernel call and no register access.
    EXPECT_TRUE(sim::state().calls.empty());
    EXPECT_TRUE(sim::trace().empty());
}

} // namespace

#endif
