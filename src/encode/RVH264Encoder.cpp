/*
 * Picks the facade's inner H.264 encoder, swaps it when needed and forwards calls to it. Every
 * call copies the inner encoder's shared pointer under mutex_ and then calls it with the lock
 * released, so the encoder can be replaced meanwhile. Every swap goes through replaceEncoder: the
 * set-up choice, a fallback after an encoder exception, and the main-queue background check.
 * replaceEncoder carries over the output and the delegate, installs only when no teardown or other
 * swap came first, and tears down whichever encoder lost.
 */
#include "encode/RVH264Encoder.h"

#include "platform/runtime/LogTags.h"
#include "encode/RVNewH264Encoder.h"
#include "encode/RVOldH264Encoder.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"

namespace {

bool inBackground() { return platform::Application::shared()->state() == platform::Application::State::Background; }

}  // namespace

std::shared_ptr<RVH264Encoder> RVH264Encoder::create(const std::optional<RVVideoStreamingConfiguration>& configuration) {
    // The facade is owned by a shared_ptr before setupEncoder runs, so weak_from_this inside it
    // gives a pointer that the main-queue check can lock.
    std::shared_ptr<RVH264Encoder> facade(new RVH264Encoder());
    facade->videoStreamingConfiguration_ = configuration;
    facade->setupEncoder();
    return facade;
}

void RVH264Encoder::setupEncoder() {
    const auto configuration = videoStreamingConfiguration();
    // When create gets no configuration, this leaves no inner encoder, and pushBuffer and the
    // other forwarders then return early.
    if (!configuration) {
        RVLogError(kRVLogTagEncode, "error:[H264Encoder] try to setup encoder before configuration is set");
        return;
    }
    // On the main thread the state can be read at once; in the background the asset-writer encoder
    // is chosen whatever type is configured.
    if (platform::DispatchQueue::isMainThread()) {
        if (inBackground()) {
            replaceEncoder(RVOldH264Encoder::create(*configuration));
            RVLogDebug(kRVLogTagEncode, "state: UIApplicationStateBackground, use H264 encoder type: AVFoundation");
            return;
        }
    }
    try {
        // Only the asset-writer type picks RVOldH264Encoder; every other type picks the
        // compression-session encoder.
        if (configuration->videoEncoderType() != RVVideoStreamingConfiguration::kEncoderTypeAssetWriter) {
            replaceEncoder(RVNewH264Encoder::create(*configuration));
            RVLogDebug(kRVLogTagEncode, "use H264 encoder type: %s", "VideoToolbox");
        } else {
            replaceEncoder(RVOldH264Encoder::create(*configuration));
            RVLogDebug(kRVLogTagEncode, "use H264 encoder type: %s", "AVFoundation");
        }
    } catch (const platform::Exception& e) {
        RVLogError(kRVLogTagEncode, "exception:%s", e.what());
        // Only an initialisation failure falls back; any other exception leaves the current inner
        // encoder, or none, in place.
        if (e.name() == kRVH264VTEncoderErrorInit) {
            RVLogError(kRVLogTagEncode, "error:[H264Encoder] will fallback to old encoder");
            fallback();
        }
    } catch (const std::exception& e) {
        RVLogError(kRVLogTagEncode, "exception:%s", e.what());
    }
    // Off the main thread the application's state is looked at on the main queue, once the
    // encoder above is in place: queued before it, the check could run first and have its
    // asset-writer encoder replaced by the one chosen here.
    if (!platform::DispatchQueue::isMainThread()) {
        std::weak_ptr<RVH264Encoder> weak = weak_from_this();
        platform::DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->checkBackgroundState();
        });
    }
}

void RVH264Encoder::checkBackgroundState() {
    // Runs on the main queue; in the foreground the encoder that setupEncoder chose stays.
    if (!inBackground()) return;
    std::optional<RVVideoStreamingConfiguration> configuration;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing to do after teardown, or when the asset-writer encoder already serves.
        if (tornDown_ || std::dynamic_pointer_cast<RVOldH264Encoder>(encoder_)) return;
        configuration = videoStreamingConfiguration_;
    }
    if (!configuration) return;
    // The encoder is made outside the lock, and replaceEncoder still refuses it if a teardown or
    // another swap happened in between.
    replaceEncoder(RVOldH264Encoder::create(*configuration));
    RVLogDebug(kRVLogTagEncode, "state: UIApplicationStateBackground, use H264 encoder type: AVFoundation");
}

void RVH264Encoder::replaceEncoder(const std::shared_ptr<RVEncoderProtocol>& replacement) {
    std::shared_ptr<RVEncoderProtocol> replaced;
    std::shared_ptr<RVOutputProtocol> output;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = encoder_;
        output = output_.lock();
    }
    // The new encoder takes the old one's delegate because setEncoderDelegate only ever hands it
    // to the inner encoder then current.
    if (replaced) replacement->setDelegate(replaced->delegate());
    replacement->setOutput(output);
    bool installed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A teardown that came in meanwhile wins: the new encoder is not used.
        if (!tornDown_ && encoder_ == replaced) {
            encoder_ = replacement;
            installed = true;
        }
    }
    if (installed) {
        if (replaced) replaced->teardown();
    } else {
        replacement->teardown();
    }
}

void RVH264Encoder::fallback() {
    const auto configuration = videoStreamingConfiguration();
    if (!configuration) return;
    replaceEncoder(RVOldH264Encoder::create(*configuration));
}

void RVH264Encoder::setEncoderDelegate(std::weak_ptr<RVEncoderDelegate> delegate) {
    if (auto inner = encoder()) inner->setDelegate(std::move(delegate));
}

void RVH264Encoder::setOutput(const std::shared_ptr<RVOutputProtocol>& output) {
    std::shared_ptr<RVEncoderProtocol> inner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        output_ = output;
        inner = encoder_;
    }
    if (inner) inner->setOutput(output);
}

void RVH264Encoder::pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) {
    const auto inner = encoder();
    if (!inner) return;
    try {
        inner->pushBuffer(pixelBuffer, metaData);
    } catch (const platform::Exception& e) {
        // Only an encode error from the compression-session encoder falls back; the frame that
        // raised is not pushed again, and later frames go to the asset-writer encoder.
        if (e.name() == kRVH264VTEncoderErrorEncode && std::dynamic_pointer_cast<RVNewH264Encoder>(inner)) {
            RVLogError(kRVLogTagEncode, "error:[H264Encoder] will fallback to old encoder");
            fallback();
        } else {
            RVLogError(kRVLogTagEncode, "error:[H264Encoder] exception happened: %s", e.what());
        }
    } catch (const std::exception& e) {
        RVLogError(kRVLogTagEncode, "error:[H264Encoder] exception happened: %s", e.what());
    }
}

void RVH264Encoder::pushSEIMessage(const RVSEIMessage& message) {
    if (auto inner = encoder()) inner->pushSEIMessage(message);
}

void RVH264Encoder::teardown() {
    std::shared_ptr<RVEncoderProtocol> inner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the inner teardown, so a replaceEncoder or checkBackgroundState still in
        // flight cannot install a fresh encoder afterwards.
        tornDown_ = true;
        inner = encoder_;
    }
    if (inner) inner->teardown();
}

void RVH264Encoder::reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) {
    std::optional<RVVideoStreamingConfiguration> previous;
    std::shared_ptr<RVEncoderProtocol> inner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = videoStreamingConfiguration_;
        videoStreamingConfiguration_ = configuration;
        inner = encoder_;
    }
    // A first or changed encoder type makes a fresh inner encoder from the configuration just
    // stored; an unchanged type or a cleared configuration goes to the current inner encoder.
    if (configuration && (!previous || previous->videoEncoderType() != configuration->videoEncoderType())) {
        setupEncoder();
        RVLogDebug(kRVLogTagEncode, "switch H.264 encoder to type: %d", static_cast<int>(configuration->videoEncoderType()));
        return;
    }
    if (inner) inner->reloadVideoStreamingConfiguration(configuration);
}

bool RVH264Encoder::changeAverageBitRate(uint64_t averageBitRate) {
    const auto inner = encoder();
    // The stored configuration changes only when the inner encoder took the rate, so a later
    // set-up or fallback starts from the rate in use.
    if (!inner || !inner->changeAverageBitRate(averageBitRate)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoStreamingConfiguration_) videoStreamingConfiguration_->setAverageVideoBitRate(averageBitRate);
    return true;
}

std::shared_ptr<RVEncoderProtocol> RVH264Encoder::encoder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoder_;
}

// Installs directly: nothing is carried over and the previous encoder is not torn down here.
void RVH264Encoder::setEncoder(std::shared_ptr<RVEncoderProtocol> encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder_ = std::move(encoder);
}

std::optional<RVVideoStreamingConfiguration> RVH264Encoder::videoStreamingConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoStreamingConfiguration_;
}

std::shared_ptr<RVOutputProtocol> RVH264Encoder::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_.lock();
}
