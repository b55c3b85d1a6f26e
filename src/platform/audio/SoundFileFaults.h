#pragma once
// What is wrong with a sound file that libsndfile refused, or opened and found no frame in,
// where the file itself shows it and libsndfile's words do not: an empty file ("Format not
// recognised"), a WAV whose header gives a sample rate of 0 ("Internal error : SF_INFO
// struct incomplete"), a WAV without sound, which libsndfile refuses or opens with 0 frames
// whatever the reason: no data chunk, an empty one, one that announces bytes the file does
// not hold, or one that announces 0 bytes with sound after it (a header never completed), and
// a damaged WAV, which libsndfile calls one without a data chunk or with a short format
// chunk: a format chunk shorter than 16 bytes, a chunk that announces more bytes than the
// file has left, or bytes that are no chunk where one should start (after a chunk with a
// wrong size or without its pad byte). A WAV has no data chunk only when every chunk up to
// the end of the file was read.
//  - Asked only once libsndfile has refused the file or found no frame: it reads the file's
//    size and, for a RIFF WAVE file, the headers of its chunks and its format fields (a few
//    dozen bytes), never the sound; only regular files are read (a pipe is not).
//  - The words are printable text: only numbers, and chunk IDs of four printable ASCII
//    characters, are taken from the file.
#include <optional>
#include <string>

namespace platform {

struct SoundFileFault {
    long code = 2;            // the audio-device error code (AudioDevices.h)
    std::string description;  // one of the fixed descriptions of those errors
    std::string reason;       // why, in words
};

// Why libsndfile refused to open `path`, when the file shows it; nullopt otherwise (its
// own words stand).
std::optional<SoundFileFault> soundFileRefusal(const std::string& path);

// Why the file at `path`, which libsndfile opened, has no frame; nullopt when the file does
// not show it.
std::optional<SoundFileFault> soundFileWithoutFrames(const std::string& path);

}  // namespace platform
