// The drain at a stop against simulated devices: every drive's poll lines and every controller's tag samples
// go to the log of that device, under the logging flags.
#include <gtest/gtest.h>

#include <limits>

#include "../devices/DrivePollSupport.h"
#include "DeviceCommandFixture.h"
#include "Utils/Config/RunFlags.h"
#include "app/ServiceStop.h"
#include "logger/LoggerRead.h"
#include "logger/VfdLogRecord.h"

using namespace devicestest;

namespace {

using StopDrainDrive = SimulatedDrive;
using StopDrainController = DeviceCommands;

TEST_F(StopDrainDrive, EveryPolledLineGoesToTheDrivesLog) {
    Logger log(drive->ipAddress(), "Logs");
    Logger other("10.0.0.99", "Logs");
    // The drive's own logger stands second, so lines that went to the first logger in the list
    // would be noticed.
    const std::vector<Logger*> logs = {&other, &log};
    for (int i = 0; i < 3; ++i) {
        drive->pollUpdate();
        // The simulated clock moves 10 ms after each poll, which puts the third row 20 ms after
        // the first.
        fakeSystemMs += 10;
    }
    RunFlags flags;
    const DrainCount drained = drainDeviceBuffers({drive.get()}, {}, logs, flags);
    EXPECT_EQ(drained.driveLines, 3u);
    EXPECT_EQ(drained.tagSamples, 0u);
    EXPECT_TRUE(drive->requestBuffer().empty());
    const auto rows = log.getData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].timestamp, rows[0].timestamp + 20);
    EXPECT_TRUE(other.getData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max()).empty());

    // Logging off for drives: emptied, nothing written, as the minute's drain does.
    flags.logVFDs = false;
    drive->pollUpdate();
    // The count is of lines written to a log, not of lines removed from the buffer: one line was
    // polled, yet the result is 0.
    EXPECT_EQ(drainDeviceBuffers({drive.get()}, {}, logs, flags).driveLines, 0u);
    EXPECT_TRUE(drive->requestBuffer().empty());
    EXPECT_EQ(log.getData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max()).size(), 3u);
}

TEST_F(StopDrainController, EverySampleGoesToTheControllersLog) {
    ASSERT_TRUE(plc->trackTag("Speed"));
    // Each read takes one sample of the tracked tag, so two reads must give two samples.
    plc->readAllParameters();
    plc->readAllParameters();
    RunFlags flags;
    const DrainCount drained = drainDeviceBuffers(drives, plcs, {plcLog.get()}, flags);
    EXPECT_EQ(drained.tagSamples, 2u);
    EXPECT_EQ(drained.driveLines, 0u);
    std::size_t samples = 0;
    // Only active rows of this tag with the simulated value 30.5 are counted; other rows in the
    // log do not disturb the result.
    for (const auto& r : plcLog->getData<Logger::TagRecord>(0, std::numeric_limits<std::int64_t>::max()))
        if (r.tag == "Speed" && r.active && r.value == 30.5f) ++samples;
    EXPECT_EQ(samples, 2u);
    // The drain must also leave the buffer empty, or a later drain would write the same samples
    // twice.
    EXPECT_TRUE(plcLog->drainTagBuffer().empty());
}

}  // namespace
