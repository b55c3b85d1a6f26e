#include "platform/net/DeviceModel.h"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>

namespace platform {

namespace detail {

namespace {

// The first line of a small firmware file, without trailing zeros, blanks or line ends;
// empty when the file is missing or holds only a placeholder.
std::string firmwareText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    text.resize(256);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (auto cut = text.find_first_of(std::string("\n\r\0", 3)); cut != std::string::npos) text.resize(cut);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
    text.erase(0, lead);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // Firmware that was never filled in says so instead of naming a model.
    if (text == "To Be Filled By O.E.M." || text == "System Product Name" || text == "Default string") return {};
    return text;
}

std::mutex g_rootMutex;
std::string g_firmwareRoot;

}  // namespace

void setFirmwareRootForTesting(std::string root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_firmwareRoot = std::move(root);
}

std::string deviceModelUnder(const std::string& root, const std::string& machine) {
    for (const char* path : {"/sys/devices/virtual/dmi/id/product_name", "/proc/device-tree/model",
                             "/sys/firmware/devicetree/base/model"}) {
        std::string model = firmwareText(root + path);
        if (!model.empty()) return model;
    }
    return machine;
}

}  // namespace detail

std::string deviceModel() {
    utsname names{};
    const std::string machine = ::uname(&names) == 0 ? std::string(names.machine) : std::string();
    std::string root;
    {
        std::lock_guard<std::mutex> lock(detail::g_rootMutex);
        root = detail::g_firmwareRoot;
    }
    return detail::deviceModelUnder(root, machine);
}

}  // namespace platform
