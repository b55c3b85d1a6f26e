/*
 * Tests how the device name is chosen. The firmware product name under a given root wins when it
 * is usable, then the device-tree model, then the machine field passed in. Each case builds a fake
 * firmware tree in a temporary directory and points deviceModelUnder at it. The last test
 * redirects the shared firmware root and checks that RovaGetDeviceName follows it.
 */
#include "core/rova_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "platform/net/DeviceModel.h"

namespace {

struct FirmwareFiles {
    const char* dmi;      // null: no file
    const char* devtree;  // null: no file
    const char* expected;
};

// Creates any missing parent directories first, since writeFile is given only the full path.
void put(const std::string& root, const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    testsupport::writeFile(root + path, content);
}

}  // namespace

TEST(DeviceName, FirmwareModelFirstThenTheMachineField) {
    // Surrounding whitespace and the trailing newline are trimmed; a placeholder product name, or
    // one that is blank after trimming, falls through to the next source.
    const FirmwareFiles cases[] = {
        {"Standard PC (Q35 + ICH9, 2009)\n", nullptr, "Standard PC (Q35 + ICH9, 2009)"},
        {"  ThinkPad X1 Carbon  \n", "ignored", "ThinkPad X1 Carbon"},
        {nullptr, "Raspberry Pi 4 Model B Rev 1.1", "Raspberry Pi 4 Model B Rev 1.1"},
        {"To Be Filled By O.E.M.\n", "Board X", "Board X"},
        {"\n", nullptr, "x86_64"},
        {nullptr, nullptr, "x86_64"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir root;
        if (c.dmi) put(root.path(), "/sys/devices/virtual/dmi/id/product_name", c.dmi);
        // The device tree ends its texts with a zero byte.
        if (c.devtree) put(root.path(), "/proc/device-tree/model", std::string(c.devtree) + std::string(1, '\0'));
        EXPECT_EQ(platform::detail::deviceModelUnder(root.path(), "x86_64"), c.expected);
    }
}

TEST(DeviceName, OfThisMachineIsOneNonEmptyLine) {
    const std::string name = RovaGetDeviceName();
    EXPECT_FALSE(name.empty());
    // The explicit length of 3 is needed so the zero byte is part of the search set.
    EXPECT_EQ(name.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
}

// The name comes from the one lookup the device facts share.
TEST(DeviceName, IsTheSharedDeviceModel) {
    testsupport::TempDir root;
    put(root.path(), "/sys/devices/virtual/dmi/id/product_name", "Fancy Board 9000\n");
    platform::detail::setFirmwareRootForTesting(root.path());
    EXPECT_EQ(RovaGetDeviceName(), "Fancy Board 9000");
    // Restores the real firmware root so later tests see this machine again; after that the name
    // must match the shared lookup.
    platform::detail::setFirmwareRootForTesting("");
    EXPECT_EQ(RovaGetDeviceName(), platform::deviceModel());
}
