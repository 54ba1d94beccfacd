#pragma once

#include <string>
#include <vector>

struct BluetoothDeviceData {
    std::string address;
    std::string name;
};

// The host's Bluetooth adapter, driven through bluetoothctl and sdptool.
class Bluetooth {
public:
    static bool adapterAvailable();
    static std::string adapterAddress();
    static bool powerOn();
    static bool setDeviceName(const std::string& name);
    static bool setDiscoverable(bool on);
    static std::vector<BluetoothDeviceData> pairedDevices();
    static bool registerSerialService(int channel);
    static bool makeConnectable(const std::string& name, int channel);

    // 1-64 bytes of letters, digits, space, '-', '.', ':', '_', no space at either end.
    static bool isSafeShellToken(const std::string& text);
    static std::vector<BluetoothDeviceData> parsePaired(const std::string& listing);
};
