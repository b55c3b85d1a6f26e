/*
 * Builds the coefficients for mixing a libsndfile file down to fewer channels. The file's channel
 * positions come from libsndfile's channel map or, failing that, from the fixed FLAC or Vorbis
 * order. They are packed into a bitmask that becomes libav's input layout. libswresample builds
 * its matrix against the default layout for the target count, and the matrix's columns are then
 * put back into the file's channel order. Any step that cannot name each channel exactly once
 * returns an empty vector, which the caller takes as "average the channels".
 */
#include "platform/audio/SoundFileLayout.h"

#include <bit>
#include <climits>
#include <cmath>
#include <numbers>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/media/LibavLog.h"

namespace platform {

namespace {

// Also the row stride of the 64×64 matrix handed to swr_build_matrix2, so channel counts above it
// are refused before any indexing.
constexpr int kMatrixStride = 64;  // libswresample's largest channel count

// Plain and front variants of left, right and centre map to one libav position. A file that uses
// both would give a repeated position, which soundFileDownmix refuses.
AVChannel positionOf(int map) {
    switch (map) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return AV_CHAN_FRONT_LEFT;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return AV_CHAN_FRONT_RIGHT;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return AV_CHAN_FRONT_CENTER;
        case SF_CHANNEL_MAP_REAR_CENTER: return AV_CHAN_BACK_CENTER;
        case SF_CHANNEL_MAP_REAR_LEFT: return AV_CHAN_BACK_LEFT;
        case SF_CHANNEL_MAP_REAR_RIGHT: return AV_CHAN_BACK_RIGHT;
        case SF_CHANNEL_MAP_LFE: return AV_CHAN_LOW_FREQUENCY;
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return AV_CHAN_FRONT_LEFT_OF_CENTER;
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return AV_CHAN_FRONT_RIGHT_OF_CENTER;
        case SF_CHANNEL_MAP_SIDE_LEFT: return AV_CHAN_SIDE_LEFT;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return AV_CHAN_SIDE_RIGHT;
        case SF_CHANNEL_MAP_TOP_CENTER: return AV_CHAN_TOP_CENTER;
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return AV_CHAN_TOP_FRONT_LEFT;
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return AV_CHAN_TOP_FRONT_RIGHT;
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return AV_CHAN_TOP_FRONT_CENTER;
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: return AV_CHAN_TOP_BACK_LEFT;
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return AV_CHAN_TOP_BACK_RIGHT;
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: return AV_CHAN_TOP_BACK_CENTER;
        default: return AV_CHAN_NONE;  // mono inside a wider file, ambisonics, nothing said
    }
}

constexpr AVChannel FL = AV_CHAN_FRONT_LEFT, FR = AV_CHAN_FRONT_RIGHT, FC = AV_CHAN_FRONT_CENTER,
                    LFE = AV_CHAN_LOW_FREQUENCY, BL = AV_CHAN_BACK_LEFT, BR = AV_CHAN_BACK_RIGHT,
                    BC = AV_CHAN_BACK_CENTER, SL = AV_CHAN_SIDE_LEFT, SR = AV_CHAN_SIDE_RIGHT;

// The channel orders the FLAC format fixes for 3 to 8 channels.
std::vector<AVChannel> flacOrder(int channels) {
    switch (channels) {
        case 3: return {FL, FR, FC};
        case 4: return {FL, FR, BL, BR};
        case 5: return {FL, FR, FC, BL, BR};
        case 6: return {FL, FR, FC, LFE, BL, BR};
        case 7: return {FL, FR, FC, LFE, BC, SL, SR};
        case 8: return {FL, FR, FC, LFE, BL, BR, SL, SR};
        default: return {};
    }
}

// The orders Vorbis fixes (and Opus takes over) for 3 to 8 channels.
std::vector<AVChannel> vorbisOrder(int channels) {
    switch (channels) {
        case 3: return {FL, FC, FR};
        case 4: return {FL, FR, BL, BR};
        case 5: return {FL, FC, FR, BL, BR};
        case 6: return {FL, FC, FR, BL, BR, LFE};
        case 7: return {FL, FC, FR, SL, SR, BC, LFE};
        case 8: return {FL, FC, FR, SL, SR, BL, BR, LFE};
        default: return {};
    }
}

// Returns one position per file channel, or a vector whose size differs from info.channels (empty
// for unknown formats, or FLAC/Ogg outside 3 to 8 channels), which makes the caller average.
std::vector<AVChannel> positionsOf(SNDFILE* file, const SF_INFO& info) {
    const auto channels = size_t(info.channels);
    // Pre-filled with SF_CHANNEL_MAP_INVALID, so any entry libsndfile leaves unwritten becomes
    // AV_CHAN_NONE rather than a stray value.
    std::vector<int> map(channels, SF_CHANNEL_MAP_INVALID);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(channels * sizeof(int))) == SF_TRUE) {
        std::vector<AVChannel> positions;
        for (const int m : map) positions.push_back(positionOf(m));
        return positions;
    }
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int minor = info.format & SF_FORMAT_SUBMASK;
    if (major == SF_FORMAT_FLAC) return flacOrder(info.channels);
    if (major == SF_FORMAT_OGG && (minor == SF_FORMAT_VORBIS || minor == SF_FORMAT_OPUS)) return vorbisOrder(info.channels);
    return {};
}

}  // namespace

std::vector<float> soundFileDownmix(SNDFILE* file, const SF_INFO& info, uint32_t targetChannels) {
    // Besides the playback rule (more than two file channels, fewer target channels), both counts
    // must fit the 64-wide matrix.
    if (!file || info.channels <= 2 || targetChannels == 0 || targetChannels >= uint32_t(info.channels) ||
        info.channels > kMatrixStride || targetChannels > uint32_t(kMatrixStride))
        return {};
    const std::vector<AVChannel> positions = positionsOf(file, info);
    if (positions.size() != size_t(info.channels)) return {};
    uint64_t mask = 0;
    for (const AVChannel p : positions) {
        // A negative position, such as AV_CHAN_NONE, or one at 64 or above cannot be a bit of a
        // 64-bit mask. Shifting by 64 or more would also be undefined.
        if (p < 0 || p >= 64 || (mask & (uint64_t(1) << p))) return {};  // unknown or said twice
        mask |= uint64_t(1) << p;
    }

    AVChannelLayout in{}, out{};
    if (av_channel_layout_from_mask(&in, mask) < 0) return {};
    av_channel_layout_default(&out, int(targetChannels));
    media::routeLibavLog();
    std::vector<double> matrix(size_t(kMatrixStride) * kMatrixStride, 0.0);
    // A maximum no sum reaches: the coefficients stay as the standard gives them.
    const int rc = swr_build_matrix2(&in, &out, std::numbers::sqrt2 / 2, std::numbers::sqrt2 / 2, 0.0, double(INT_MAX),
                                     1.0, matrix.data(), kMatrixStride, AV_MATRIX_ENCODING_NONE, nullptr);
    // Both layouts are released before rc is checked, so a failed build leaks nothing.
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (rc < 0) return {};

    // The matrix's columns follow the positions' order in the mask; the file's channels may
    // come in another.
    std::vector<float> rows(size_t(targetChannels) * size_t(info.channels), 0.0f);
    for (size_t c = 0; c < positions.size(); ++c) {
        // A position's column is the number of mask bits below it. For Vorbis 3-channel {FL, FC,
        // FR}, the mask order is FL, FR, FC, so file channel 1 (FC) takes column 2 and file
        // channel 2 (FR) takes column 1.
        const auto column = size_t(std::popcount(mask & ((uint64_t(1) << positions[c]) - 1)));
        for (uint32_t r = 0; r < targetChannels; ++r)
            rows[size_t(r) * positions.size() + c] = float(matrix[size_t(r) * kMatrixStride + column]);
    }
    // Row-major in target rows, each row indexed by the file's own channel order, ready for a
    // per-frame dot product.
    return rows;
}

}  // namespace platform
