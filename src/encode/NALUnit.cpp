/*
 * Splits H.264 data into NAL units, from either a big-endian length prefix or an Annex-B start
 * code. It reads their payload bit by bit, dropping emulation-prevention 03 bytes. SeqParamSet,
 * SliceHeader, SEIMessage and avcCHeader build on that reader. Each bit parser calls
 * ResetBitstream() and skips the one-byte NAL header before reading fields. SliceHeader needs an
 * SPS parsed first, for the frame_num width.
 */
#include "encode/NALUnit.h"

bool NALUnit::GetStartCode(std::span<const uint8_t> bytes, size_t& codeOffset, size_t& payloadOffset) {
    for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
        if (bytes[i + 2] == 1) {
            // A zero byte just before 00 00 01 is taken as part of a four-byte code. For example,
            // 00 00 00 01 65 gives codeOffset 0 and payloadOffset 4.
            codeOffset = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
            payloadOffset = i + 3;
            return true;
        }
    }
    return false;
}

bool NALUnit::Parse(const uint8_t* buffer, size_t size, int lengthSize, bool atEnd) {
    *this = NALUnit();
    if (!buffer) return false;
    if (lengthSize >= 1 && lengthSize <= 4) {
        if (size < size_t(lengthSize)) return false;
        uint64_t length = 0;
        // The prefix is big-endian: 00 00 00 05 with lengthSize 4 gives 5. That length must fit in
        // the bytes after the prefix.
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | buffer[i];
        if (length == 0 || length > size - lengthSize || length > UINT32_MAX) return false;
        start_ = buffer;
        nalu_ = buffer + lengthSize;
        size_ = static_cast<uint32_t>(length);
        return true;
    }
    if (lengthSize != 0) return false;
    std::span<const uint8_t> all(buffer, size);
    size_t code = 0, payload = 0;
    if (!GetStartCode(all, code, payload)) return false;
    size_t nextCode = 0, nextPayload = 0;
    size_t end = size;
    if (GetStartCode(all.subspan(payload), nextCode, nextPayload)) {
        // nextCode is relative to the subspan, so payload is added back to get an offset into the
        // buffer.
        end = payload + nextCode;
    } else if (!atEnd) {
        // Without a following start code the unit may still be growing, so it is refused unless
        // the caller says the data ends here.
        return false;
    }
    // Trailing zero bytes before the next start code belong to neither unit.
    while (end > payload && buffer[end - 1] == 0) --end;
    if (end <= payload || end - payload > UINT32_MAX) return false;
    start_ = buffer + code;
    nalu_ = buffer + payload;
    size_ = static_cast<uint32_t>(end - payload);
    return true;
}

void NALUnit::ResetBitstream() {
    byteIndex_ = 0;
    bitsLeft_ = 0;
    zeroCount_ = 0;
}

uint8_t NALUnit::GetBYTE() {
    // Reads past the end return zero, so a truncated unit decodes as zero bits instead of reading
    // out of bounds.
    if (byteIndex_ >= size_) return 0;
    const uint8_t b = nalu_[byteIndex_++];
    if (b == 0) {
        ++zeroCount_;
        // 00 00 03: the 03 only keeps the stream free of start codes.
        if (zeroCount_ == 2 && byteIndex_ < size_ && nalu_[byteIndex_] == 0x03) {
            // For 00 00 03 01 the bytes returned are 00, 00 and 01; the 03 is consumed silently
            // and the zero run restarts.
            ++byteIndex_;
            zeroCount_ = 0;
        }
    } else {
        zeroCount_ = 0;
    }
    return b;
}

uint32_t NALUnit::GetBit() {
    if (bitsLeft_ == 0) {
        currentByte_ = GetBYTE();
        bitsLeft_ = 8;
    }
    --bitsLeft_;
    // Bits are taken most significant first.
    return (currentByte_ >> bitsLeft_) & 1u;
}

uint32_t NALUnit::GetWord(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits && i < 32; ++i) v = (v << 1) | GetBit();
    return v;
}

void NALUnit::Skip(int bits) {
    if (bits <= 0) return;
    // Skip goes through GetBYTE, so skipped spans also drop emulation-prevention bytes.
    if (bits <= bitsLeft_) {
        bitsLeft_ -= bits;
        return;
    }
    bits -= bitsLeft_;
    bitsLeft_ = 0;
    while (bits >= 8) {
        GetBYTE();
        bits -= 8;
    }
    if (bits > 0) {
        currentByte_ = GetBYTE();
        bitsLeft_ = 8 - bits;
    }
}

uint32_t NALUnit::GetUE() {
    int zeros = 0;
    while (GetBit() == 0) {
        if (++zeros > 31) return kInvalidCode;
    }
    if (zeros == 0) return 0;
    // This is Exp-Golomb decoding: bits 00101 have two leading zeros and suffix 01, giving 1 + 3 =
    // 4. More than 31 zeros, which include a run off the end, gives kInvalidCode.
    return GetWord(zeros) + ((1u << zeros) - 1);
}

int32_t NALUnit::GetSE() {
    const uint32_t ue = GetUE();
    if (ue == kInvalidCode) return 0;
    // 1, 2, 3, 4 ... -> 1, -1, 2, -2 ...
    const int64_t magnitude = (static_cast<int64_t>(ue) + 1) / 2;
    // For example, ue 4 gives magnitude 2 and, being even, -2. An invalid code reads as 0.
    return static_cast<int32_t>((ue & 1) ? magnitude : -magnitude);
}

bool ScalingList(int size, NALUnit& nalu) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = nalu.GetSE();
            if (delta < -128 || delta > 127) return false;
            // The sum is kept within 0..255. Once next is 0, no more deltas are read and every
            // remaining entry repeats last.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool SeqParamSet::Parse(NALUnit& nalu) {
    if (nalu.Type() != NALUnit::kSequenceParams || nalu.Length() < 4) return false;
    nalu.ResetBitstream();
    nalu.Skip(8);
    profile_ = static_cast<int>(nalu.GetWord(8));
    compat_ = static_cast<int>(nalu.GetWord(8));
    level_ = static_cast<int>(nalu.GetWord(8));
    if (nalu.GetUE() > 31) return false;  // seq_parameter_set_id
    int chromaFormat = 1;
    switch (profile_) {
        // Only these profiles carry chroma format, bit depth and scaling-matrix fields; the other
        // profiles assume 4:2:0 (chromaFormat 1).
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135: {
            const uint32_t chroma = nalu.GetUE();
            if (chroma > 3) return false;
            chromaFormat = static_cast<int>(chroma);
            if (chroma == 3) nalu.Skip(1);  // separate_colour_plane_flag
            if (nalu.GetUE() > 6 || nalu.GetUE() > 6) return false;  // bit depths
            nalu.Skip(1);  // qpprime_y_zero_transform_bypass_flag
            if (nalu.GetBit()) {
                // The first six lists are 4x4 (16 entries) and the rest 8x8 (64). With 4:4:4 there
                // are 12 lists instead of 8.
                const int lists = chroma != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i)
                    if (nalu.GetBit() && !ScalingList(i < 6 ? 16 : 64, nalu)) return false;
            }
            break;
        }
        default:
            break;
    }
    const uint32_t log2MaxFrameNum = nalu.GetUE();
    if (log2MaxFrameNum > 12) return false;
    // log2_max_frame_num is coded minus 4, so frameBits_ lies in 4..16.
    frameBits_ = static_cast<int>(log2MaxFrameNum) + 4;
    const uint32_t pocType = nalu.GetUE();
    if (pocType == 0) {
        if (nalu.GetUE() > 12) return false;
    } else if (pocType == 1) {
        nalu.Skip(1);
        nalu.GetSE();
        nalu.GetSE();
        const uint32_t cycle = nalu.GetUE();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) nalu.GetSE();
    } else if (pocType != 2) {
        return false;
    }
    if (nalu.GetUE() > 16) return false;  // max_num_ref_frames
    nalu.Skip(1);                          // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = nalu.GetUE();
    const uint32_t heightUnits = nalu.GetUE();
    // The coded counts are bounded before multiplying, so width and height cannot overflow int.
    if (widthMbs >= uint32_t(kMaxDimension / 16 + 1) || heightUnits >= uint32_t(kMaxDimension / 16 + 1)) return false;
    frameOnly_ = nalu.GetBit() != 0;
    width_ = static_cast<int>(widthMbs + 1) * 16;
    // Field-coded streams count height in pairs of fields. For example, heightUnits 67 gives 68 *
    // 16 = 1088 for frame-only data, or 2176 otherwise.
    height_ = static_cast<int>(heightUnits + 1) * 16 * (frameOnly_ ? 1 : 2);
    if (width_ > kMaxDimension || height_ > kMaxDimension) return false;
    if (!frameOnly_) nalu.Skip(1);  // mb_adaptive_frame_field_flag
    nalu.Skip(1);                   // direct_8x8_inference_flag
    croppedWidth_ = width_;
    croppedHeight_ = height_;
    if (nalu.GetBit()) {
        const uint32_t left = nalu.GetUE(), right = nalu.GetUE(), top = nalu.GetUE(), bottom = nalu.GetUE();
        // Crop offsets are in chroma sample units. For 4:2:0 frame data, bottom 4 crops 8 rows, so
        // 1088 becomes 1080.
        const int unitX = (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
        const int unitY = (chromaFormat == 1 ? 2 : 1) * (frameOnly_ ? 1 : 2);
        const uint64_t cropX = (uint64_t(left) + right) * unitX;
        const uint64_t cropY = (uint64_t(top) + bottom) * unitY;
        // A crop that leaves no picture refuses the SPS.
        if (cropX >= uint64_t(width_) || cropY >= uint64_t(height_)) return false;
        croppedWidth_ = width_ - static_cast<int>(cropX);
        croppedHeight_ = height_ - static_cast<int>(cropY);
    }
    return true;
}

bool SliceHeader::Parse(NALUnit& nalu, const SeqParamSet& sps) {
    const int type = nalu.Type();
    if (type != NALUnit::kSlice && type != NALUnit::kPartitionA && type != NALUnit::kIDRSlice) return false;
    nalu.ResetBitstream();
    nalu.Skip(8);
    firstMB_ = nalu.GetUE();
    sliceType_ = nalu.GetUE();
    if (firstMB_ == NALUnit::kInvalidCode || sliceType_ > 9) return false;
    if (nalu.GetUE() > 255) return false;  // pic_parameter_set_id
    // frame_num is FrameBits() wide, so the SPS of the same stream must have been parsed into sps
    // beforehand.
    frameNum_ = nalu.GetWord(sps.FrameBits());
    return true;
}

bool SEIMessage::Parse(NALUnit& nalu) {
    if (nalu.Type() != NALUnit::kSEI) return false;
    const uint8_t* p = nalu.Data();
    const uint32_t n = nalu.Length();
    // Index 0 is the NAL header. These bytes are read raw, without emulation-prevention removal.
    uint32_t i = 1;
    auto readValue = [&](uint32_t& out) {
        out = 0;
        // Each 0xFF adds 255 and the next byte ends the value: FF FF 05 gives 515.
        while (i < n && p[i] == 0xFF) {
            out += 255;
            ++i;
        }
        if (i >= n) return false;
        out += p[i++];
        return true;
    };
    if (!readValue(type_) || !readValue(length_)) return false;
    offset_ = i;
    // The payload must fit in the bytes left after the two values.
    return length_ <= n - i;
}

bool avcCHeader::Parse(std::span<const uint8_t> r) {
    *this = avcCHeader();
    if (r.size() < 7 || r[0] != 1) return false;
    profile_ = r[1];
    level_ = r[3];
    // The low two bits of byte 4 hold the length-prefix size minus one, so lengthSize_ is 1..4.
    lengthSize_ = (r[4] & 3) + 1;
    const int spsCount = r[5] & 0x1F;
    size_t pos = 6;
    auto readSet = [&](NALUnit& out) {
        // Each parameter set is a two-byte big-endian length followed by that many bytes. Zero or
        // overlong lengths refuse the record.
        if (r.size() - pos < 2) return false;
        const size_t len = (size_t(r[pos]) << 8) | r[pos + 1];
        pos += 2;
        if (len == 0 || len > r.size() - pos) return false;
        out = NALUnit(r.data() + pos, static_cast<uint32_t>(len));
        pos += len;
        return true;
    };
    if (spsCount < 1) return false;
    for (int i = 0; i < spsCount; ++i) {
        NALUnit unit;
        if (!readSet(unit)) return false;
        // Only the first SPS and the first PPS are kept; the others are only checked for length.
        if (i == 0) sps_ = unit;
    }
    // The PPS count byte must follow the SPS entries.
    if (pos >= r.size()) return false;
    const int ppsCount = r[pos++];
    if (ppsCount < 1) return false;
    for (int i = 0; i < ppsCount; ++i) {
        NALUnit unit;
        if (!readSet(unit)) return false;
        if (i == 0) pps_ = unit;
    }
    return true;
}
