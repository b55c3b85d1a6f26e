#include "Common/camera/RVCameraSource.h"

#include <cctype>

#include "report/RVDeviceInfo.h"

namespace {
const void* cameraRenderQueueKeyStorage = &cameraRenderQueueKeyStorage;
}  // namespace

const void* const cameraSourceRenderQueueKey = &cameraRenderQueueKeyStorage;

bool canSupportFaceBeautyForModel(std::string_view modelName) {
    std::string lower(modelName);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kOlderPrefixes[] = {"iphone1,", "iphone2,", "iphone3,", "iphone4,", "ipad1,",
                                                     "ipad2,",   "ipod1,",   "ipod2,",   "ipod3,"};
    for (const char* prefix : kOlderPrefixes) {
        if (lower.rfind(prefix, 0) == 0) return false;
    }
    return true;
}

bool canSupportFaceBeauty() { return canSupportFaceBeautyForModel(RVDeviceInfo::rv_modelName()); }
