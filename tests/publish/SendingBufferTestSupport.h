#pragma once
// Tags of every kind the sending buffer tells apart, a delegate that records its calls, and
// a way to read the queue back as text ("I@100 P@140 a@120 A@0 H@0").
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "publish/RVSendingBuffer.h"

namespace sbtest {

// I key picture, P inter frame, H AVC sequence header, a raw AAC frame, A AAC sequence header.
inline FlvTagPtr tag(char kind, uint32_t ts, size_t size = 10) {
    std::vector<uint8_t> body(std::max<size_t>(size, 2), 0);
    uint8_t type = kFlvTagTypeVideo;
    switch (kind) {
        case 'I': body[0] = 0x17, body[1] = 1; break;
        case 'P': body[0] = 0x27, body[1] = 1; break;
        case 'H': body[0] = 0x17, body[1] = 0; break;
        case 'a': type = kFlvTagTypeAudio, body[0] = 0xAF, body[1] = 1; break;
        case 'A': type = kFlvTagTypeAudio, body[0] = 0xAF, body[1] = 0; break;
    }
    return makeFlvTag(type, ts, body.data(), body.size());
}

inline char kindOf(const flv_tag& t) {
    if (t.type == kFlvTagTypeAudio) return t.data[1] == 0 ? 'A' : 'a';
    if (t.data[1] == 0) return 'H';
    return (t.data[0] >> 4) == 1 ? 'I' : 'P';
}

inline void push(RVSendingBuffer& b, char kind, uint32_t ts, size_t size = 10) { b.pushBuffer(tag(kind, ts, size), {}); }

// Empties the buffer and describes what it held, oldest first.
inline std::string drain(RVSendingBuffer& b) {
    std::string out;
    while (auto item = b.popFirstItem()) {
        if (!out.empty()) out += ' ';
        out += kindOf(*item->data) + std::string("@") + std::to_string(item->data->timestamp);
    }
    return out;
}

struct Recorder : RVSendingBufferDelegate {
    std::atomic<int> full{0};
    std::atomic<int> empty{0};
    std::mutex m;
    std::vector<std::string> drops;  // one entry per call: the kinds of the dropped items
    void sendingBufferDidFull(const std::shared_ptr<RVSendingBuffer>&) override { ++full; }
    void sendingBufferDidEmpty(const std::shared_ptr<RVSendingBuffer>&) override { ++empty; }
    void sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>&,
                                   const std::vector<RVSendingBufferItem>& items) override {
        std::string kinds;
        for (const auto& i : items) kinds += kindOf(*i.data);  // tags are still alive here
        std::lock_guard<std::mutex> lock(m);
        drops.push_back(kinds);
    }
};

}  // namespace sbtest
