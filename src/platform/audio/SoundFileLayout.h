#pragma once
// How a sound file with more channels than it is played on is mixed down: by what its
// channels are, where the file says so.
//  - The positions come from the file: the channel map libsndfile reads (a WAV file's
//    channel mask, the channel layout of a CAF or AIFF file), or, for FLAC and for Vorbis
//    and Opus in Ogg, the order those formats fix for 3 to 8 channels.
//  - The coefficients are the standard downmix that libswresample computes for those
//    positions: front left and right as they are, the centre and the surrounds at -3 dB
//    (into mono: the fronts at -3 dB, the centre as it is, the surrounds at -6 dB), the LFE
//    left out. They are not scaled down to keep the sum within full scale: a tone in the
//    centre keeps its level, and a mix loud in every channel at once can clip.
//  - The target is mono, stereo, or libswresample's default layout for a wider count.
// A file that names no positions (or ones the standard downmix does not cover, or that repeat
// a position) gets no coefficients: it is averaged, as mapChannels does.
#include <sndfile.h>

#include <cstdint>
#include <vector>

namespace platform {

// targetChannels rows of info.channels coefficients each (row r: what target channel r takes
// of every file channel), or empty when the file's channels are to be averaged. Only for a
// file of more than two channels played on fewer.
std::vector<float> soundFileDownmix(SNDFILE* file, const SF_INFO& info, uint32_t targetChannels);

}  // namespace platform
