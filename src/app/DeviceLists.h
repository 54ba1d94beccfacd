#pragma once
// The process-wide device lists. Filled only while the service starts (once the discovered devices
// are created) and never changed afterwards, so device threads, command handlers and the fault-value
// resolver read them without a lock; the objects live until the process ends.

#include <vector>

class VFD;
class Logger;

extern std::vector<VFD*>* const vfdDevices;
// One record log ("Logs", device id = address) per created device.
extern std::vector<Logger*>* const loggerDevices;
