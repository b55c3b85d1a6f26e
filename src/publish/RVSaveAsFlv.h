#pragma once
// A debug recorder that writes FLV tags into "<Documents>/<file name>.flv" until the file
// holds `maxLength` bytes as it counts them (the 9-byte header plus 11 + body size per tag;
// the 4-byte previous-tag-size fields are not counted). The first tag sets the file up,
// replacing an older one; a tag that would go past the limit closes the recorder instead,
// and a closed recorder ignores tags. Closing ends the file with the last previous-tag-size,
// so the result is a complete FLV file. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "push/flv_tag.h"

class RVSaveAsFlv : public std::enable_shared_from_this<RVSaveAsFlv> {
public:
    static constexpr const char* kDefaultFileName = "test";
    static constexpr uint32_t kDefaultMaxLength = 524288;

    // initWithFileName:withMaxLength:
    static std::shared_ptr<RVSaveAsFlv> create(std::string fileName, uint32_t maxLength);
    ~RVSaveAsFlv();

    void pushFlvTag(const flv_tag& tag);
    void close();

    bool isClosed() const;
    uint32_t filledLength() const;
    // "<Documents>/<file name>.flv"
    std::string filePath() const;

private:
    RVSaveAsFlv(std::string fileName, uint32_t maxLength);
    bool setUpLocked();
    void closeLocked();
    bool writeAll(const uint8_t* data, size_t size);

    mutable std::mutex mutex_;
    std::string fileName_;
    uint32_t maxLength_;
    int fd_ = -1;
    uint32_t filledLength_ = 0;
    uint32_t previousTagLength_ = 0;
    bool isSetUp_ = false;
    bool isClosed_ = false;
};
