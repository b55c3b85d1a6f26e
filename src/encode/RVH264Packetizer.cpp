#include "encode/RVH264Packetizer.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

namespace {

constexpr size_t kVideoHeaderSize = 5;

void writeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Bytes 0-4 of a video tag body.
void writeVideoHeader(uint8_t* p, bool keyFrame, uint8_t packetType, const RVMetaData& meta) {
    const uint32_t cts = static_cast<uint32_t>(meta.pts() - meta.dts());
    p[0] = keyFrame ? 0x17 : 0x27;
    p[1] = packetType;
    p[2] = static_cast<uint8_t>(cts >> 16);
    p[3] = static_cast<uint8_t>(cts >> 8);
    p[4] = static_cast<uint8_t>(cts);
}

bool isKeyPicture(const RVNALUFrame& frame) {
    return frame.type() == 5 || RVH264Packetizer::containsIDR(frame.bytes());
}

// One SEI NAL unit carrying `text` as user data unregistered, with its 4-byte length prefix:
// 06 05 <size: n x FF, then rest> <uuid> <text> 80. Application text is UTF-8 and holds no
// zero byte, so no emulation prevention is needed; should a text ever hold zero bytes, the
// unit is escaped so that it still parses.
std::vector<uint8_t> seiNal(std::span<const uint8_t> text) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(text.size() + 16 + text.size() / 255 + 4);
    rbsp.push_back(0x06);  // nal_ref_idc 0, type 6 (SEI)
    rbsp.push_back(0x05);  // payload type 5: user data unregistered
    size_t payload = text.size() + 16;
    for (; payload >= 255; payload -= 255) rbsp.push_back(0xFF);
    rbsp.push_back(static_cast<uint8_t>(payload));
    rbsp.insert(rbsp.end(), std::begin(RVH264Packetizer::kSEIUserDataUUID), std::end(RVH264Packetizer::kSEIUserDataUUID));
    rbsp.insert(rbsp.end(), text.begin(), text.end());
    rbsp.push_back(0x80);  // rbsp stop bit

    std::vector<uint8_t> nal(4);
    nal.reserve(rbsp.size() + 8);
    int zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
        const uint8_t b = rbsp[i];
        if (zeros >= 2 && b <= 3) {
            nal.push_back(0x03);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    writeBE32(nal.data(), static_cast<uint32_t>(nal.size() - 4));
    return nal;
}

// Walks the NAL units of a length-prefixed access unit, calling visit(offset, type) for each
// until it returns true. Returns that offset, or the end when no unit matched or a length runs
// past the end.
template <typename Visit>
size_t findNal(std::span<const uint8_t> au, Visit visit) {
    size_t pos = 0;
    while (au.size() - pos >= 5) {
        const uint32_t len = (uint32_t(au[pos]) << 24) | (uint32_t(au[pos + 1]) << 16) | (uint32_t(au[pos + 2]) << 8) |
                             uint32_t(au[pos + 3]);
        if (len == 0 || len > au.size() - pos - 4) break;
        if (visit(pos, au[pos + 4] & 0x1F)) return pos;
        pos += 4 + size_t(len);
    }
    return au.size();
}

// Offset of the first slice NAL unit (types 1-5), or the end.
size_t firstSliceOffset(std::span<const uint8_t> au) {
    return findNal(au, [](size_t, int type) { return type >= 1 && type <= 5; });
}

FlvTagPtr videoTag(uint8_t* body, size_t size, const RVMetaData& meta) {
    return adoptFlvTag(kFlvTagTypeVideo, static_cast<uint32_t>(meta.pts()), body, static_cast<uint32_t>(size));
}

// Builds one tag between the packetizer's two verbose lines and hands it to the output.
template <typename Build>
void packetize(const std::shared_ptr<RVOutputProtocol>& output, const char* what, const RVMetaData& meta,
               Build build) {
    if (!output) return;
    RVLogVerbose(kRVLogTagEncode, "[VideoPacketizer] %s Will packetize packet", what);
    FlvTagPtr tag = build();
    RVLogVerbose(kRVLogTagEncode, "[VideoPacketizer] %s Did packetize packet", what);
    if (tag) output->pushBuffer(std::move(tag), meta);
}

}  // namespace

bool RVH264Packetizer::containsIDR(std::span<const uint8_t> au) {
    return findNal(au, [](size_t, int type) { return type == 5; }) != au.size();
}

FlvTagPtr RVH264Packetizer::pictureTag(const RVNALUFrame& data, const RVMetaData& meta) {
    const auto frame = data.bytes();
    const size_t size = kVideoHeaderSize + frame.size();
    if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
    auto* body = static_cast<uint8_t*>(std::malloc(size));
    if (!body) return nullptr;
    writeVideoHeader(body, isKeyPicture(data), 1, meta);
    if (!frame.empty()) std::memcpy(body + kVideoHeaderSize, frame.data(), frame.size());
    return videoTag(body, size, meta);
}

FlvTagPtr RVH264Packetizer::pictureTagWithSEI(const RVNALUFrame& data, const RVNALUFrame& sei,
                                              const RVMetaData& meta) {
    const auto text = sei.bytes();
    if (text.empty()) return pictureTag(data, meta);
    const auto frame = data.bytes();
    const std::vector<uint8_t> nal = seiNal(text);
    const size_t size = kVideoHeaderSize + frame.size() + nal.size();
    if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
    auto* body = static_cast<uint8_t*>(std::malloc(size));
    if (!body) return nullptr;
    writeVideoHeader(body, isKeyPicture(data), 1, meta);
    // SEI belongs in front of the picture's first slice: a decoder takes an SEI that follows
    // the slices as the start of the next access unit and loses it.
    const size_t split = firstSliceOffset(frame);
    uint8_t* p = body + kVideoHeaderSize;
    if (split > 0) std::memcpy(p, frame.data(), split);
    std::memcpy(p + split, nal.data(), nal.size());
    if (frame.size() > split) std::memcpy(p + split + nal.size(), frame.data() + split, frame.size() - split);
    return videoTag(body, size, meta);
}

FlvTagPtr RVH264Packetizer::sequenceHeaderTag(const RVNALUFrame& sps, const RVNALUFrame& pps,
                                              const RVMetaData& meta) {
    const auto spsBytes = sps.bytes();
    const auto ppsBytes = pps.bytes();
    // The record reads profile, constraints and level from the SPS after its NAL header, and
    // stores each parameter set's length in 16 bits.
    if (spsBytes.size() < 8 || ppsBytes.size() < 5 || spsBytes.size() - 4 > 0xFFFF || ppsBytes.size() - 4 > 0xFFFF) {
        RVLogError(kRVLogTagEncode, "[VideoPacketizer] sps/pps malformed (sps %lu bytes, pps %lu bytes), not packetized",
                   static_cast<unsigned long>(spsBytes.size()), static_cast<unsigned long>(ppsBytes.size()));
        return nullptr;
    }
    const auto S = spsBytes.subspan(4);
    const auto P = ppsBytes.subspan(4);
    const size_t recordSize = S.size() + P.size() + 11;
    const size_t size = kVideoHeaderSize + recordSize;
    auto* body = static_cast<uint8_t*>(std::malloc(size));
    if (!body) return nullptr;
    writeVideoHeader(body, true, 0, meta);
    uint8_t* r = body + kVideoHeaderSize;
    *r++ = 0x01;  // configurationVersion
    *r++ = S[1];  // AVCProfileIndication
    *r++ = S[2];  // profile_compatibility
    *r++ = S[3];  // AVCLevelIndication
    *r++ = 0xFF;  // 6 reserved bits, lengthSizeMinusOne = 3
    *r++ = 0xE1;  // 3 reserved bits, one SPS
    *r++ = static_cast<uint8_t>(S.size() >> 8);
    *r++ = static_cast<uint8_t>(S.size());
    std::memcpy(r, S.data(), S.size());
    r += S.size();
    *r++ = 0x01;  // one PPS
    *r++ = static_cast<uint8_t>(P.size() >> 8);
    *r++ = static_cast<uint8_t>(P.size());
    std::memcpy(r, P.data(), P.size());
    return videoTag(body, size, meta);
}

void RVH264Packetizer::push(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                            const RVMetaData& metaData) {
    packetize(output, "data", metaData, [&] { return pictureTag(data, metaData); });
}

void RVH264Packetizer::pushSpsPps(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& sps,
                                  const RVNALUFrame& pps, const RVMetaData& meta) {
    packetize(output, "sps/pps", meta, [&] { return sequenceHeaderTag(sps, pps, meta); });
}

void RVH264Packetizer::pushDataSei(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                                   const RVNALUFrame& sei, const RVMetaData& metaData) {
    packetize(output, "data", metaData, [&] { return pictureTagWithSEI(data, sei, metaData); });
}

void RVH264Packetizer::pushPicture(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                                   const RVMetaData& metaData, RVSEIMessage* pendingSEI) {
    if (!pendingSEI || pendingSEI->repeatNum() <= 0 || metaData.pts() < pendingSEI->timestamp()) {
        push(output, data, metaData);
        return;
    }
    const std::string& text = pendingSEI->message();
    auto sei = RVNALUFrame::frameWithBytes(6, std::span<const uint8_t>(
                                                  reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    pushDataSei(output, data, *sei, metaData);
    pendingSEI->setRepeatNum(pendingSEI->repeatNum() - 1);
}
