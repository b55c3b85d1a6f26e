#pragma once
// One measuring period of the stream (normally 2 s), as the adaptive controllers read it:
// frame rates and bitrate of what was sent, one sample per network write and per queued tag,
// the sending buffer's in and out rates, the dropped frames and the mean write time.
#include <cstdint>
#include <vector>

class RVStreamBrief {
public:
    RVStreamBrief() = default;
    // Sets the three rates; everything else starts at 0 or empty.
    RVStreamBrief(double videoFPS, double audioFPS, double totalBitrate)
        : videoFPS_(videoFPS), audioFPS_(audioFPS), totalBitrate_(totalBitrate) {}

    double videoFPS() const { return videoFPS_; }
    void setVideoFPS(double v) { videoFPS_ = v; }
    double audioFPS() const { return audioFPS_; }
    void setAudioFPS(double v) { audioFPS_ = v; }
    // Bits per second of audio and video tags sent.
    double totalBitrate() const { return totalBitrate_; }
    void setTotalBitrate(double v) { totalBitrate_ = v; }
    // Bytes of each network write, in order.
    const std::vector<uint64_t>& sentByteSamples() const { return sentByteSamples_; }
    void setSentByteSamples(std::vector<uint64_t> v) { sentByteSamples_ = std::move(v); }
    // The sending buffer's item count just after each queued tag, in order.
    const std::vector<uint64_t>& bufferSizeSamples() const { return bufferSizeSamples_; }
    void setBufferSizeSamples(std::vector<uint64_t> v) { bufferSizeSamples_ = std::move(v); }
    // Bits per second written to the network / entering the sending buffer.
    double bufferOutgoingBitrate() const { return bufferOutgoingBitrate_; }
    void setBufferOutgoingBitrate(double v) { bufferOutgoingBitrate_ = v; }
    double bufferIncomingBitrate() const { return bufferIncomingBitrate_; }
    void setBufferIncomingBitrate(double v) { bufferIncomingBitrate_ = v; }
    // Mean duration of one network write (ms); 0 when nothing was written.
    double meanTcpSendTimeInMilliseconds() const { return meanTcpSendTimeInMilliseconds_; }
    void setMeanTcpSendTimeInMilliseconds(double v) { meanTcpSendTimeInMilliseconds_ = v; }
    // Frames the sending buffer dropped since the previous brief.
    uint64_t droppedVideoFrameCount() const { return droppedVideoFrameCount_; }
    void setDroppedVideoFrameCount(uint64_t v) { droppedVideoFrameCount_ = v; }
    uint64_t droppedAudioFrameCount() const { return droppedAudioFrameCount_; }
    void setDroppedAudioFrameCount(uint64_t v) { droppedAudioFrameCount_ = v; }

    bool operator==(const RVStreamBrief&) const = default;

private:
    double videoFPS_ = 0;
    double audioFPS_ = 0;
    double totalBitrate_ = 0;
    std::vector<uint64_t> sentByteSamples_;
    std::vector<uint64_t> bufferSizeSamples_;
    double bufferOutgoingBitrate_ = 0;
    double bufferIncomingBitrate_ = 0;
    double meanTcpSendTimeInMilliseconds_ = 0;
    uint64_t droppedVideoFrameCount_ = 0;
    uint64_t droppedAudioFrameCount_ = 0;
};
