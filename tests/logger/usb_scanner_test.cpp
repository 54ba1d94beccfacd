/*
 * Checks how UsbScanner turns a sysfs-like directory into a list of USB devices. Tests lay out
 * entries under a fake root and then point a scanner at it, while the parsing helpers are also
 * called directly. Each entry is read attribute by attribute, and unreadable numbers become -1,
 * which the ordering and the lookups then have to cope with. The flag passed to the scanning calls
 * decides whether root hubs are included.
 */
#include "logger/USBScanner.h"

#include <gtest/gtest.h>

#include "UsbTestSupport.h"

using namespace usbtest;

namespace {

class UsbScannerTest : public UsbTest {
 protected:
  // Has to be the directory that host.addUsbDevice fills, since some tests add entries here by
  // hand beside those made by the host.
  fs::path devices() const { return host.root / "sys/bus/usb/devices"; }
};

// Vendor 1d6b in either case marks a root hub. Without hubs 1-1 and 1-1.2 remain, giving 2; the
// two root hubs make it 4. The interface and the entry without idProduct appear in neither count.
TEST_F(UsbScannerTest, CountLeavesOutRootHubsOfAnyCaseAndInterfaces) {
  host.addUsbDevice("usb1", "1d6b", "0002", 1, 1);
  host.addUsbDevice("usb2", "1D6B", "0003", 2, 1);
  host.addUsbDevice("1-1", "05e3", "0610", 1, 2);  // hub of another vendor: an ordinary device
  host.addUsbDevice("1-1.2", "0781", "5567", 1, 3);
  host.addUsbInterface("1-1.2:1.0");
  writeFile(devices() / "1-1.3/idVendor", "046d\n");  // no idProduct: not a device

  UsbScanner scanner(devices());
  EXPECT_TRUE(scanner.sysfsAvailable());
  EXPECT_EQ(scanner.count(false), 2u);
  EXPECT_EQ(scanner.count(true), 4u);
  EXPECT_TRUE(scanner.hasDevices(false));
}

TEST_F(UsbScannerTest, OnlyRootHubsMeansNoDevices) {
  host.addUsbDevice("usb1", "1d6b", "0002", 1, 1);
  UsbScanner scanner(devices());
  EXPECT_FALSE(scanner.hasDevices(false));
  EXPECT_TRUE(scanner.hasDevices(true));
}

// A missing directory is an ordinary state that reads as no devices; nothing may throw.
TEST_F(UsbScannerTest, MissingRootIsEmpty) {
  UsbScanner scanner(host.root / "sys/bus/usb/nothing");
  EXPECT_FALSE(scanner.sysfsAvailable());
  EXPECT_TRUE(scanner.scan(true).empty());
  EXPECT_EQ(scanner.count(true), 0u);
  EXPECT_FALSE(scanner.hasDevices(true));
}

// The product ids serve as labels for the expected order. Numbers are compared as numbers: on bus
// 2 the devices come as 1, 3, 10, where text order would put 10 before 3.
TEST_F(UsbScannerTest, ScanSortsByBusThenDeviceNumber) {
  host.addUsbDevice("b", "aaaa", "0001", 2, 10);
  host.addUsbDevice("c", "aaaa", "0002", 2, 3);
  host.addUsbDevice("d", "aaaa", "0003", 1, 5);
  host.addUsbDevice("e", "aaaa", "0004", 2, 1);
  writeFile(devices() / "f/idVendor", "aaaa\n");
  writeFile(devices() / "f/idProduct", "0005\n");  // no bus number: -1, sorts first

  auto list = UsbScanner(devices()).scan(true);
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> order;
  for (const auto& d : list) order.push_back(d.productId);
  EXPECT_EQ(order, (std::vector<std::string>{"0005", "0003", "0004", "0002", "0001"}));
  EXPECT_EQ(list[0].busnum, -1);
}

// Line ends are cut, including the carriage return, but spaces stay. A missing serial becomes an
// empty string, "abc" becomes -1, and "12xyz" and "1.5" keep their leading whole number, 12 and 1.
TEST_F(UsbScannerTest, ParseEntryReadsAttributes) {
  const fs::path d = devices() / "1-4";
  writeFile(d / "idVendor", "0781\r\n");
  writeFile(d / "idProduct", "5567\n");
  writeFile(d / "manufacturer", "  San Disk \r\n");
  writeFile(d / "product", "Cruzer Blade\n");
  writeFile(d / "busnum", "abc\n");
  writeFile(d / "devnum", "12xyz\n");
  writeFile(d / "speed", "1.5\n");

  auto dev = UsbScanner::parseEntry(d);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->path, d.string());
  EXPECT_EQ(dev->vendorId, "0781");
  EXPECT_EQ(dev->productId, "5567");
  EXPECT_EQ(dev->manufacturer, "  San Disk ");
  EXPECT_EQ(dev->product, "Cruzer Blade");
  EXPECT_EQ(dev->serial, "");
  EXPECT_EQ(dev->busnum, -1);
  EXPECT_EQ(dev->devnum, 12);
  EXPECT_EQ(dev->speed, 1);
  EXPECT_FALSE(dev->isHub);
}

TEST_F(UsbScannerTest, ReadAttributeOfEmptyOrMissingFileHasNoValue) {
  writeFile(host.root / "a/empty", "");
  EXPECT_FALSE(UsbScanner::readAttribute(host.root / "a", "empty"));
  EXPECT_FALSE(UsbScanner::readAttribute(host.root / "a", "missing"));
}

// Leading digits count and the rest is ignored. Text without a number and values outside int both
// give -1, so 2147483648, one above the maximum, does too. The minimum is written as -2147483647 -
// 1 because 2147483648 does not fit an int literal.
TEST(UsbScannerToInt, Table) {
  struct Case {
    std::optional<std::string> text;
    int value;
  };
  const Case cases[] = {
      {std::nullopt, -1},
      {"", -1},
      {"abc", -1},
      {"42", 42},
      {"  7", 7},
      {"+5", 5},
      {"-3", -3},
      {"1.5", 1},
      {"480x", 480},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", -2147483647 - 1},
      {"99999999999999999999", -1},
      {"-", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(UsbScanner::toInt(c.text), c.value) << c.text.value_or("<none>");
}

TEST(UsbScannerIequals, Table) {
  EXPECT_TRUE(UsbScanner::iequals("1d6b", "1D6B"));
  EXPECT_FALSE(UsbScanner::iequals("1d6b", "1d6"));
  EXPECT_FALSE(UsbScanner::iequals("1d6b", "1d6c"));
}

// The matches come back in device order, 2 before 4, although they were added the other way round.
TEST_F(UsbScannerTest, FindByVendorProductIgnoresCaseAndIncludesHubs) {
  host.addUsbDevice("usb1", "1d6b", "0002", 1, 1);
  host.addUsbDevice("1-1", "0781", "55AB", 1, 4);
  host.addUsbDevice("1-2", "0781", "55ab", 1, 2);
  host.addUsbDevice("1-3", "0781", "1111", 1, 3);

  auto found = UsbScanner(devices()).findByVendorProduct("0781", "55ab");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].devnum, 2);
  EXPECT_EQ(found[1].devnum, 4);
  EXPECT_EQ(UsbScanner(devices()).findByVendorProduct("1D6B", "0002").size(), 1u);
}

// Returning false ends the walk: the first call returns 1 < 2, true, and the second 2 < 2, false,
// so two of the four entries are never visited.
TEST_F(UsbScannerTest, ForEachEntryStopsWhenTheCallableSaysSo) {
  for (int i = 0; i < 4; ++i) host.addUsbDevice("1-" + std::to_string(i), "0781", "0001", 1, i + 2);
  int seen = 0;
  UsbScanner(devices()).forEachEntry(false, [&](UsbDevice&&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

}  // namespace
