/*
 * Checks the usbStatus command: its reply when there is no removable disk, and which clients the
 * access gate lets run it.
 */
#include "logger/testing/FakeUsbPlatform.h"

#include "server/UsbStatusCommand.h"

#include "CommandFixture.h"

namespace {

class UsbStatusCommand : public CommandFixture {
protected:
    // Call this after startServer(), since it dereferences server to bind the handler.
    void bindUsb() { WebserverBinds::bindCommand(*server, "usbStatus", _GeneralCommands::usbStatusHandler(*server)); }
};

TEST_F(UsbStatusCommand, NoRemovableDiskAndAnyPayload) {
    startServer(false);
    bindUsb();
    Client& c = addClient();
    // The fake platform's root does not exist: no USB devices, no storage.
    for (const std::string text : {"usbStatus", "usbStatus:", "usbStatus:anything,at:all"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(c, text), "usbStatus:0,0,0,0,");
    }
}

TEST_F(UsbStatusCommand, PassesTheGateLikeEveryCommand) {
    startServer(true);
    bindUsb();
    Client& stranger = addClient();
    Client& op = addClient();
    Client& admin = addClient();
    login(op, "op", "oppw");
    login(admin, "admin", "adminpw");
    EXPECT_EQ(run(stranger, "usbStatus"), "authRequired:usbStatus");
    // A login alone is not enough: op is authenticated and still refused, while admin gets the
    // reply.
    EXPECT_EQ(run(op, "usbStatus"), "permissionDenied:usbStatus");
    EXPECT_EQ(run(admin, "usbStatus"), "usbStatus:0,0,0,0,");
}

}  // namespace
