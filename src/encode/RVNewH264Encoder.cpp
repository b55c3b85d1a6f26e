/*
 * Drives a platform compression session for H.264. Set-up applies the configured properties and
 * throws on any required one failing. pushBuffer crops a frame outside the lock and submits it
 * under encodeLock_. vtCallback, on the session's output thread, copies each sample out, sends the
 * SPS/PPS sequence header once per set-up on the first key frame, and hands the picture to
 * RVPushCodedPicture together with the pending SEI message. Read failures are counted, and
 * pushBuffer turns three of them into an exception.
 */
#include "encode/RVNewH264Encoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tidecast/encode/RVPixelBuffer.h>
#include <tidecast/encode/RVVideoCompositionDescription.h>
#include "encode/RVEncoderCompositor.h"
#include "platform/runtime/LogTags.h"
#include "encode/RVH264Packetizer.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"

namespace {

// Converts bits per second into bytes per second for the data-rate limit.
constexpr float kBitsToBytes = 0.125f;

// Shared logger for the bool and string setters; the int setter logs its value with %d itself.
void logPropertyFailure(const std::string& key, const std::string& value) {
    RVLogError(kRVLogTagEncode, "VTSessionSetProperty failed to set key: %s with value: %s", key, value);
}

// 4 big-endian length bytes, then the NAL unit.
std::shared_ptr<RVNALUFrame> parameterSetFrame(int32_t type, std::span<const uint8_t> unit) {
    // Builds the layout pushSpsPps expects: a 4-byte big-endian length, then the NAL unit.
    // Example: a 10-byte SPS becomes 00 00 00 0A followed by its 10 bytes, 14 in all.
    std::vector<uint8_t> bytes(4 + unit.size());
    const uint32_t n = static_cast<uint32_t>(unit.size());
    bytes[0] = uint8_t(n >> 24);
    bytes[1] = uint8_t(n >> 16);
    bytes[2] = uint8_t(n >> 8);
    bytes[3] = uint8_t(n);
    // Skipped for an empty unit, whose data() may be null.
    if (!unit.empty()) std::memcpy(bytes.data() + 4, unit.data(), unit.size());
    return RVNALUFrame::frameWithBytes(type, bytes);
}

}  // namespace

int SetVTSessionIntProperty(const platform::CompressionSessionPtr& session, const std::string& key, int32_t value) {
    // A null session reports kCompressionSessionErrorInvalidSession and is logged like any other
    // failure.
    const int status = session ? session->setProperty(key, int64_t{value}) : platform::kCompressionSessionErrorInvalidSession;
    if (status != platform::kCompressionSessionSuccess)
        RVLogError(kRVLogTagEncode, "VTSessionSetProperty failed to set key: %s with value: %d", key, value);
    return status;
}

int SetVTSessionBoolProperty(const platform::CompressionSessionPtr& session, const std::string& key, bool value) {
    const int status = session ? session->setProperty(key, value) : platform::kCompressionSessionErrorInvalidSession;
    if (status != platform::kCompressionSessionSuccess) logPropertyFailure(key, value ? "YES" : "NO");
    return status;
}

int SetVTSessionStringProperty(const platform::CompressionSessionPtr& session, const std::string& key,
                               const std::string& value) {
    const int status = session ? session->setProperty(key, value) : platform::kCompressionSessionErrorInvalidSession;
    if (status != platform::kCompressionSessionSuccess) logPropertyFailure(key, value);
    return status;
}

RVNewH264Encoder::RVNewH264Encoder(const RVVideoStreamingConfiguration& configuration)
    : videoStreamingConfiguration_(configuration) {}

std::shared_ptr<RVNewH264Encoder> RVNewH264Encoder::create(const RVVideoStreamingConfiguration& configuration) {
    // The constructor is private, so an encoder only exists behind a shared_ptr. That ownership
    // must exist before set-up, or weak_from_this in setupCompressionSession would be empty and
    // every callback would be dropped. A set-up exception propagates, so no encoder is returned.
    std::shared_ptr<RVNewH264Encoder> encoder(new RVNewH264Encoder(configuration));
    encoder->setupCompressionSession();
    return encoder;
}

RVNewH264Encoder::~RVNewH264Encoder() { teardownCompressionSession(); }

void RVNewH264Encoder::setupCompressionSession() {
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    // A new session starts with no read errors and with configSent false, so its first key frame
    // sends the parameter sets again.
    encodeErrCount_ = 0;
    configSent_ = false;
    const RVVideoStreamingConfiguration config = videoStreamingConfiguration();

    // Drops the partly configured session and throws, so `step` never returns after a failure, and
    // compressionSession_ is null afterwards.
    auto fail = [&](int status) {
        RVLogError(kRVLogTagEncode, "error:failed to setup VTCompressionSession. %d", status);
        if (compressionSession_) compressionSession_->invalidate();
        compressionSession_.reset();
        throw platform::Exception(kRVH264VTEncoderErrorInit, "failed to setup VTCompressionSession");
    };

    platform::CompressionSession::Parameters parameters;
    parameters.width = static_cast<int>(config.videoSize().width);
    parameters.height = static_cast<int>(config.videoSize().height);
    parameters.sourcePixelFormat = platform::kPixelFormat32BGRA;
    // The callback holds only a weak reference, so a queued output cannot keep a destroyed encoder
    // alive.
    std::weak_ptr<RVNewH264Encoder> refCon = weak_from_this();
    int status = platform::kCompressionSessionSuccess;
    compressionSession_ = platform::CompressionSession::create(
        parameters,
        [refCon](int s, uint32_t flags, const platform::SampleBufferPtr& sample) { vtCallback(refCon, s, flags, sample); },
        &status);
    if (!compressionSession_) fail(status);

    const auto& session = compressionSession_;
    const auto interval = static_cast<int32_t>(config.videoMaxKeyframeInterval());
    const auto fps = static_cast<int32_t>(config.expectedSourceVideoFrameRate());
    SetVTSessionIntProperty(session, platform::kCompressionPropertyMaxKeyFrameInterval, interval);
    // Whole seconds between key frames. Example: interval 60 at 30 fps gives 2; interval 45 gives
    // 1; fps 0 gives 0. Neither of these two statuses stops set-up.
    SetVTSessionIntProperty(session, platform::kCompressionPropertyMaxKeyFrameIntervalDuration, fps != 0 ? interval / fps : 0);

    auto step = [&](int s) {
        if (s != platform::kCompressionSessionSuccess) {
            RVLogError(kRVLogTagEncode, "error:failed to setup VTCompressionSession. %d", s);
            fail(s);
        }
    };
    step(SetVTSessionIntProperty(session, platform::kCompressionPropertyExpectedFrameRate, fps));
    step(SetVTSessionBoolProperty(session, platform::kCompressionPropertyAllowFrameReordering, false));
    // setExpectedBitrate takes encodeLock_ again while it is held here, which the recursive mutex
    // allows.
    step(setExpectedBitrate(static_cast<int32_t>(config.averageVideoBitRate())));
    step(SetVTSessionBoolProperty(session, platform::kCompressionPropertyRealTime, true));
    step(SetVTSessionStringProperty(session, platform::kCompressionPropertyProfileLevel, config.videoProfileLevel()));
    // CABAC is set only for profile names without "Baseline", since H.264 Baseline has no CABAC.
    if (config.videoProfileLevel().find("Baseline") == std::string::npos)
        step(SetVTSessionStringProperty(session, platform::kCompressionPropertyH264EntropyMode,
                                        platform::kH264EntropyModeCABAC));
    // Called last, after every property is in place.
    step(session->prepareToEncodeFrames());
}

void RVNewH264Encoder::teardownCompressionSession() {
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    // Calling it again, or before any set-up, does nothing.
    if (!compressionSession_) return;
    compressionSession_->invalidate();
    compressionSession_.reset();
}

int RVNewH264Encoder::setExpectedBitrate(int32_t bitrate) {
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    if (!compressionSession_) return 0;
    int status = SetVTSessionIntProperty(compressionSession_, platform::kCompressionPropertyAverageBitRate, bitrate);
    if (status == platform::kCompressionSessionSuccess) {
        // At most L bytes in any one second.
        const auto limit = static_cast<int64_t>(static_cast<float>(bitrate) * kLimitToAverageBitRateFactor * kBitsToBytes);
        status = compressionSession_->setProperty(platform::kCompressionPropertyDataRateLimits,
                                                  std::vector<int64_t>{limit, 1});
    }
    return status;
}

platform::PixelBufferPtr RVNewH264Encoder::croppedFrame(const platform::PixelBufferPtr& pixelBuffer) {
    const RVSize size = videoStreamingConfiguration().videoSize();
    const double w = pixelBuffer->width();
    const double h = pixelBuffer->height();
    const double target = size.width / size.height;
    const float sourceRatio = static_cast<float>(w) / static_cast<float>(h);
    const float targetRatio = static_cast<float>(target);
    // Ratios are compared as floats; equal ratios, or a NaN from a zero size, return the frame
    // unchanged.
    if (!(std::fabs(sourceRatio - targetRatio) > std::ldexp(1.0, -52))) return pixelBuffer;

    platform::Rect crop;
    // Example: a 720x1280 source for a 16:9 target keeps width 720, height 405, y 437.5. A
    // 1920x1080 source for 640x640 keeps height 1080, width 1080, x 420.
    if (sourceRatio <= targetRatio) {  // source narrower: keep the width
        crop.width = w;
        crop.height = w / target;
        crop.y = (h - crop.height) * 0.5;
    } else {  // source wider: keep the height
        crop.height = h;
        crop.width = h * target;
        crop.x = (w - crop.width) * 0.5;
    }
    // The crop depends only on the source size and the target, so a compositor is rebuilt only
    // when it is missing or the source size changed. A reload resets it so the new target size
    // takes effect.
    if (!pixelBufferProcessor_ || tempPixelBufferSize_ != RVSize{w, h}) {
        auto description = RVVideoCompositionDescription::create(crop, {0, 0, size.width, size.height}, 0, 1);
        pixelBufferProcessor_ = RVMakeEncoderCompositor({size.width, size.height}, {description});
    }
    // Recorded even if no compositor was made; the null check above makes the next frame try
    // again.
    tempPixelBufferSize_ = {w, h};
    if (!pixelBufferProcessor_) return pixelBuffer;  // no compositor installed: the session fills it in
    // A picture the compositors do not draw ('y420') goes to the compression session as it
    // is: its converter cuts it around the centre and scales it to the configured size too.
    auto cropped = pixelBufferProcessor_->processSourceBuffers({RVPixelBuffer::create(pixelBuffer)});
    return cropped ? cropped : pixelBuffer;
}

void RVNewH264Encoder::pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) {
    if (!compressionSession()) return;
    if (!pixelBuffer) {
        RVLogError(kRVLogTagEncode, "error:pixel buffer is NULL");
        return;
    }
    // From the third failed sample read on, every push throws until a set-up resets the count.
    if (encodeErrCount_.load() >= 3)
        throw platform::Exception(kRVH264VTEncoderErrorEncode, "failed to encode frame");
    if (pixelBuffer->width() == 0 || pixelBuffer->height() == 0) return;

    // Cropping runs before encodeLock_ is taken, so a slow compositor does not hold up the output
    // callback's readers of the session.
    const platform::PixelBufferPtr frame = croppedFrame(pixelBuffer);
    if (!frame) return;

    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    // Checked again under the lock because a reload or teardown may have dropped the session since
    // the first check.
    if (!compressionSession_) return;
    // The submission's status is not examined: failed encodes reach the output callback.
    compressionSession_->encodeFrame(frame, platform::SampleTime::make(static_cast<int64_t>(metaData.pts()), 1000),
                                     platform::SampleTime::invalid());
}

void RVNewH264Encoder::vtCallback(const std::weak_ptr<RVNewH264Encoder>& refCon, int status, uint32_t infoFlags,
                                  const platform::SampleBufferPtr& sample) {
    RVLogVerbose(kRVLogTagEncode, "video toolbox callback:%d", status);
    // A key frame is an encoded sample that does not depend on others. Status and flags are only
    // logged; a failed encode shows up as the read failure below.
    const bool keyFrame = sample && sample->kind() == platform::SampleBuffer::Kind::kEncoded && !sample->dependsOnOthers();
    auto encoder = refCon.lock();
    if (!encoder) return;

    // dts is set to pts in the calls below, which holds because frame reordering is switched off
    // during set-up.
    const uint64_t pts = sample ? static_cast<uint64_t>(sample->presentationTimeStamp().value) : 0;
    // Parameter set 0 is the SPS and 1 is the PPS. They are pushed before the key frame's own tag
    // so the sequence header precedes it, and only once per set-up.
    if (keyFrame && !encoder->configSent_.load() && sample->formatDescription()) {
        const auto& format = sample->formatDescription();
        auto sps = parameterSetFrame(7, format->parameterSetAtIndex(0));
        auto pps = parameterSetFrame(8, format->parameterSetAtIndex(1));
        encoder->compressionSessionOutputSpsPps(*sps, *pps, pts, pts);
        encoder->configSent_ = true;
    }

    const size_t length = sample ? sample->dataLength() : 0;
    // The malloc'ed copy passes to compressionSessionOutput, whose frame adopts it.
    auto* buffer = length ? static_cast<uint8_t*>(std::malloc(length)) : nullptr;
    // A missing sample or an empty payload counts as a read failure, like a failed copy.
    const int readStatus = !sample   ? platform::kCompressionSessionErrorParameter
                           : !buffer ? platform::kPixelBufferErrorInvalidArgument
                                     : sample->copyDataBytes(0, length, buffer);
    if (readStatus != platform::kPixelBufferSuccess) {
        std::free(buffer);
        RVLogError(kRVLogTagEncode, "error:video toolbox encoder error: %d", readStatus);
        // Each failure raises the count that pushBuffer compares with 3; the sample is dropped.
        encoder->encodeErrCount_.fetch_add(1);
        return;
    }
    encoder->compressionSessionOutput(buffer, length, pts, pts);
}

void RVNewH264Encoder::compressionSessionOutputSpsPps(const RVNALUFrame& sps, const RVNALUFrame& pps, uint64_t pts,
                                                      uint64_t dts) {
    RVH264Packetizer::pushSpsPps(outputObject(), sps, pps, RVMetaData(pts, dts));
}

// The delegate sees each picture's size before it is packetized.
void RVNewH264Encoder::compressionSessionOutput(uint8_t* buffer, uint64_t size, uint64_t pts, uint64_t dts) {
    RVLogVerbose(kRVLogTagEncode, "video toolbox compresion : size(%d), pts(%lu), dts:(%lu)", static_cast<int>(size),
                 static_cast<unsigned long>(pts), static_cast<unsigned long>(dts));
    if (auto d = delegate()) d->didEncodeAFrameSize(shared_from_this(), size);
    // The low 5 bits of byte 4 are the first NAL unit's header after its 4-byte length; buffers of
    // 4 bytes or fewer get type 0.
    const int32_t type = size > 4 ? (buffer[4] & 0x1F) : 0;
    RVNALUFrame frame(type, buffer, size);
    // Applies the SEI carriage rule to the pending message, which this output thread reads while
    // pushSEIMessage writes it from the session queue.
    RVPushCodedPicture(outputObject(), frame, RVMetaData(pts, dts), seiMessage_);
}

// Stored in the pending slot the output thread reads for the next eligible pictures.
void RVNewH264Encoder::pushSEIMessage(const RVSEIMessage& message) { seiMessage_.set(message); }

void RVNewH264Encoder::setOutput(const std::shared_ptr<RVOutputProtocol>& output) { links_.setOutput(output); }

std::shared_ptr<RVOutputProtocol> RVNewH264Encoder::outputObject() const { return links_.output(); }

std::shared_ptr<RVEncoderDelegate> RVNewH264Encoder::delegate() const { return links_.delegate(); }

void RVNewH264Encoder::setDelegate(std::weak_ptr<RVEncoderDelegate> delegate) { links_.setDelegate(delegate); }

RVVideoStreamingConfiguration RVNewH264Encoder::videoStreamingConfiguration() const {
    // Returns a copy under configMutex_, so callers get one consistent configuration.
    std::lock_guard<std::mutex> lock(configMutex_);
    return videoStreamingConfiguration_;
}

platform::CompressionSessionPtr RVNewH264Encoder::compressionSession() const {
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    return compressionSession_;
}

void RVNewH264Encoder::reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) {
    // A missing or unchanged configuration does nothing. validate() throws before any state
    // changes.
    if (!configuration || *configuration == videoStreamingConfiguration()) return;
    configuration->validate();
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        videoStreamingConfiguration_ = *configuration;
    }
    // Dropped so the next frame builds a compositor for the new target size.
    pixelBufferProcessor_.reset();
    // Held across teardown and set-up so no frame is submitted between them. If set-up throws, the
    // encoder is left without a session and pushes return early.
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    teardownCompressionSession();
    setupCompressionSession();
}

bool RVNewH264Encoder::changeAverageBitRate(uint64_t averageBitRate) {
    auto changed = videoStreamingConfiguration();
    if (changed.averageVideoBitRate() == averageBitRate) return true;
    changed.setAverageVideoBitRate(averageBitRate);
    try {
        // The new rate is validated on a copy, so a refusal leaves the stored configuration as it
        // was.
        changed.validate();
    } catch (const platform::Exception&) {
        return false;
    }
    // Rates that do not fit the session's int32_t property are refused.
    if (averageBitRate > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    std::lock_guard<std::recursive_mutex> lock(encodeLock_);
    if (!compressionSession_) return false;
    if (setExpectedBitrate(static_cast<int32_t>(averageBitRate)) != platform::kCompressionSessionSuccess) return false;
    // The configuration is stored only after the session accepted the rate, so the stored and
    // running rates agree. configMutex_ is taken inside encodeLock_ here.
    std::lock_guard<std::mutex> config(configMutex_);
    videoStreamingConfiguration_ = changed;
    return true;
}

// After this, pushes return early until a reload sets up a new session.
void RVNewH264Encoder::teardown() { teardownCompressionSession(); }
