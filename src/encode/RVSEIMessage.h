#pragma once
// A text the application asks to carry in the video stream as H.264 SEI user data: it rides
// on the next `repeatNum` coded pictures whose pts is at or after `timestamp` (ms on the
// session's time base). A value type; the encoder keeps its own copy as its pending message.
#include <cstdint>
#include <string>

class RVSEIMessage {
public:
    RVSEIMessage() = default;
    RVSEIMessage(std::string message, int64_t repeatNum, uint64_t timestamp = 0)
        : message_(std::move(message)), repeatNum_(repeatNum), timestamp_(timestamp) {}

    static RVSEIMessage seiWithMessage(std::string message, int64_t repeatNum, uint64_t timestamp = 0) {
        return RVSEIMessage(std::move(message), repeatNum, timestamp);
    }
    static RVSEIMessage seiWithSEIMessage(const RVSEIMessage& other) { return other; }

    const std::string& message() const { return message_; }
    void setMessage(std::string v) { message_ = std::move(v); }
    int64_t repeatNum() const { return repeatNum_; }
    void setRepeatNum(int64_t v) { repeatNum_ = v; }
    uint64_t timestamp() const { return timestamp_; }
    void setTimestamp(uint64_t v) { timestamp_ = v; }

    bool operator==(const RVSEIMessage&) const = default;

private:
    std::string message_;
    int64_t repeatNum_ = 0;
    uint64_t timestamp_ = 0;
};
