#pragma once
// How the video encoders report to the core session: once per coded picture, just before it
// goes to the packetizer, on the thread that hands it out (the compression session's output
// thread, or the asset-writer encoder's caller), with the byte size of the access unit
// including its 4-byte length prefixes.
#include <cstdint>
#include <memory>

struct RVEncoderProtocol;

struct RVEncoderDelegate {
    virtual ~RVEncoderDelegate() = default;
    // didEncodeAFrame:size:
    virtual void didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>& encoder, uint64_t size) {}
};
