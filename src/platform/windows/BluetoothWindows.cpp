// The Windows build has no Bluetooth: the adapter is never there and nothing is run.
#include <iostream>

#include "network/Bluetooth.h"
#include "network/BluetoothServer.h"

namespace {
void sayUnsupported() { std::cerr << "[Bluetooth] not supported on Windows builds\n" << std::flush; }
}  // namespace

bool Bluetooth::adapterAvailable() { return false; }
std::string Bluetooth::adapterAddress() { return {}; }
bool Bluetooth::powerOn() { return false; }
bool Bluetooth::setDeviceName(const std::string&) { return false; }
bool Bluetooth::setDiscoverable(bool) { return false; }
std::vector<BluetoothDeviceData> Bluetooth::pairedDevices() { return {}; }
bool Bluetooth::registerSerialService(int) { return false; }

bool Bluetooth::makeConnectable(const std::string&, int) {
    sayUnsupported();
    return false;
}

// The server never starts, so it never has a client, a socket or a thread.
bool BluetoothServer::start() {
    sayUnsupported();
    return false;
}
void BluetoothServer::stop() {}
void BluetoothServer::stopLocked() {}
void BluetoothServer::acceptLoop(int) {}
void BluetoothServer::readLoop(unsigned long, std::shared_ptr<int>) {}
void BluetoothServer::writeLoop(unsigned long, std::shared_ptr<int>) {}
void BluetoothServer::closeClient(unsigned long) {}
void BluetoothServer::dropClient(Client&) {}
void BluetoothServer::queueFrame(unsigned long, Client&, const std::string&) {}
void BluetoothServer::send(const std::string&) {}
void BluetoothServer::sendTo(unsigned long, const std::string&) {}
bool BluetoothServer::writeAll(int, const std::string&, int&) { return false; }
std::size_t BluetoothServer::pendingBytes(unsigned long) { return 0; }
std::size_t BluetoothServer::pendingUnsheddableBytes(unsigned long) { return 0; }
