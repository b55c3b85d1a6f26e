#pragma once
// A small H.264 bitstream reader over bytes it does not own.
//
// NALUnit frames one NAL unit (by a big-endian length of 1 to 4 bytes, or by Annex-B start
// codes) and reads its bits: GetBYTE removes emulation prevention (an 0x03 that follows two
// zero bytes), GetBit / GetWord read most significant bit first, GetUE / GetSE read
// Exp-Golomb codes. Reads past the end of the unit yield zero bits; an Exp-Golomb code with
// more than 31 leading zeros reads as kInvalidCode, so garbage never loops or overflows.
//
// SeqParamSet, SliceHeader, SEIMessage and avcCHeader parse the structures built on it.
// Every parser reports malformed input by returning false (or an empty result).
#include <cstddef>
#include <cstdint>
#include <span>

class NALUnit {
public:
    static constexpr uint32_t kInvalidCode = 0xFFFFFFFFu;

    enum Type : int {
        kSlice = 1,
        kPartitionA = 2,
        kPartitionB = 3,
        kPartitionC = 4,
        kIDRSlice = 5,
        kSEI = 6,
        kSequenceParams = 7,
        kPictureParams = 8,
        kAUD = 9,
    };

    NALUnit() = default;
    // A unit whose first byte is its header.
    NALUnit(const uint8_t* nalu, uint32_t size) : start_(nalu), nalu_(nalu), size_(size) {}
    virtual ~NALUnit() = default;

    // The next start code (00 00 01, or 00 00 00 01) in `bytes`: true with the offset where it
    // begins and the offset of the first byte after it.
    static bool GetStartCode(std::span<const uint8_t> bytes, size_t& codeOffset, size_t& payloadOffset);

    // Frames the first NAL unit in `buffer`. lengthSize 1..4: a big-endian length of that many
    // bytes precedes the unit, which must lie wholly in the buffer. lengthSize 0: the unit
    // follows a start code and ends at the next start code, or at the end of the buffer when
    // `atEnd` (otherwise a unit without a following start code is not complete). True when a
    // unit was framed; Start() is then where its framing begins and TotalSize() the bytes it
    // takes with its framing.
    bool Parse(const uint8_t* buffer, size_t size, int lengthSize, bool atEnd);

    const uint8_t* Start() const { return start_; }
    const uint8_t* Data() const { return nalu_; }
    uint32_t Length() const { return size_; }
    size_t TotalSize() const { return nalu_ ? static_cast<size_t>(nalu_ - start_) + size_ : 0; }
    // Low 5 bits of the header; 0 for an empty unit.
    int Type() const { return size_ ? (nalu_[0] & 0x1F) : 0; }
    // nal_ref_idc (0..3).
    int RefIdc() const { return size_ ? ((nalu_[0] >> 5) & 3) : 0; }
    bool IsRefPic() const { return RefIdc() != 0; }

    void ResetBitstream();
    uint8_t GetBYTE();
    uint32_t GetBit();
    uint32_t GetWord(int bits);  // up to 32 bits
    void Skip(int bits);
    uint32_t GetUE();
    int32_t GetSE();
    // True when every byte of the unit has been fetched and no bit is left.
    bool NoMoreBits() const { return byteIndex_ >= size_ && bitsLeft_ == 0; }

private:
    const uint8_t* start_ = nullptr;
    const uint8_t* nalu_ = nullptr;
    uint32_t size_ = 0;
    uint32_t byteIndex_ = 0;
    int bitsLeft_ = 0;
    uint8_t currentByte_ = 0;
    int zeroCount_ = 0;
};

// A sequence parameter set: profile, constraint flags, level, the bits of frame_num, the
// picture size in pixels (coded and after cropping; at most 2000 each) and frame/field coding.
class SeqParamSet {
public:
    static constexpr int kMaxDimension = 2000;

    bool Parse(NALUnit& nalu);

    int Profile() const { return profile_; }
    int Compat() const { return compat_; }
    int Level() const { return level_; }
    int FrameBits() const { return frameBits_; }
    int EncodedWidth() const { return width_; }
    int EncodedHeight() const { return height_; }
    int CroppedWidth() const { return croppedWidth_; }
    int CroppedHeight() const { return croppedHeight_; }
    bool FrameOnly() const { return frameOnly_; }
    bool Interlaced() const { return !frameOnly_; }

private:
    int profile_ = 0;
    int compat_ = 0;
    int level_ = 0;
    int frameBits_ = 0;
    int width_ = 0;
    int height_ = 0;
    int croppedWidth_ = 0;
    int croppedHeight_ = 0;
    bool frameOnly_ = true;
};

// Skips one scaling list of `size` entries.
bool ScalingList(int size, NALUnit& nalu);

// The start of a slice header: first_mb_in_slice, slice type, PPS id and the frame number of
// slices of NAL types 1, 2 and 5 (which need the SPS's frame_num width).
class SliceHeader {
public:
    bool Parse(NALUnit& nalu, const SeqParamSet& sps);
    uint32_t FirstMB() const { return firstMB_; }
    uint32_t SliceType() const { return sliceType_; }
    uint32_t FrameNumber() const { return frameNum_; }

private:
    uint32_t firstMB_ = 0;
    uint32_t sliceType_ = 0;
    uint32_t frameNum_ = 0;
};

// The first message of an SEI NAL unit: payload type, payload size and the payload's offset
// from the unit's header byte (emulation prevention counted as it stands).
class SEIMessage {
public:
    bool Parse(NALUnit& nalu);
    uint32_t Type() const { return type_; }
    uint32_t PayloadSize() const { return length_; }
    uint32_t PayloadOffset() const { return offset_; }

private:
    uint32_t type_ = 0;
    uint32_t length_ = 0;
    uint32_t offset_ = 0;
};

// An AVC decoder configuration record ('avcC' payload): its first SPS and first PPS, and
// the byte count of NAL lengths in the samples.
class avcCHeader {
public:
    bool Parse(std::span<const uint8_t> record);
    int LengthSize() const { return lengthSize_; }
    int Profile() const { return profile_; }
    int Level() const { return level_; }
    const NALUnit& sps() const { return sps_; }
    const NALUnit& pps() const { return pps_; }

private:
    int lengthSize_ = 0;
    int profile_ = 0;
    int level_ = 0;
    NALUnit sps_;
    NALUnit pps_;
};
