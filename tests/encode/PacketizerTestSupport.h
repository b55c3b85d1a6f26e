#pragma once
// An output stage that keeps every tag pushed into it, and frame builders for the tests.
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "encode/RVAACFrame.h"
#include "encode/RVNALUFrame.h"
#include "encode/RVOutputProtocol.h"

struct CollectingOutput : RVOutputProtocol {
    struct Pushed {
        FlvTagPtr tag;
        RVMetaData meta;
        std::vector<uint8_t> body() const { return {tag->data, tag->data + tag->size}; }
    };
    std::vector<Pushed> pushed;
    void pushBuffer(FlvTagPtr tag, const RVMetaData& meta) override { pushed.push_back({std::move(tag), meta}); }
};

inline std::shared_ptr<RVNALUFrame> naluFrame(int type, std::span<const uint8_t> bytes) {
    return RVNALUFrame::frameWithBytes(type, bytes);
}

// A length-prefixed access unit from NAL units given as byte lists.
inline std::vector<uint8_t> accessUnit(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> au;
    for (const auto& n : nals) {
        const uint32_t len = static_cast<uint32_t>(n.size());
        au.insert(au.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        au.insert(au.end(), n.begin(), n.end());
    }
    return au;
}
