#pragma once
// The session's internal side: what its source files share, the relay that takes the
// session's delegate roles towards the library's own parts, the members of internal types,
// and the access the library's own programs and tests have to those parts. Not installed.
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapt/RVAdaptiveStreamingSessionProtocol.h"
#include "adapt/RVStreamAdaptiveQualityManager.h"
#include "core/RVRetryStrategy.h"
#include "core/RVTimer.h"
#include <tidecast/core/session/RVStreamingSession.h>
#include "encode/RVAACEncoder.h"
#include "encode/RVAudioConverter.h"
#include "encode/RVAudioTimeline.h"
#include "encode/RVEncoderDelegate.h"
#include "encode/RVH264Encoder.h"
#include "encode/RVSEIMessage.h"
#include "netdiag/RVStreamAutoDiagnosis.h"
#include "netdiag/RVStreamDiagnosis.h"
#include "platform/dns/ZMDnsManager.h"
#include "platform/foundation/IdleTimer.h"
#include <tidecast/platform/foundation/URL.h>
#include "platform/net/Reachability.h"
#include "platform/runtime/Timer.h"
#include "publish/RVRTMPSession.h"
#include "publish/RVSendingBuffer.h"
#include "report/RVStreamQoS.h"

// A URL as log lines show it: without the values of key, token and nonce; "(null)" for none.
inline std::string RVRedactedURLText(const std::optional<platform::URL>& url) {
    return url ? platform::redactURL(*url) : std::string("(null)");
}

// Each call goes to the session while it lives; the parts hold the relay weakly, as they
// held the session, and the session owns it.
struct RVStreamingSession::Relay final : RVRTMPSessionDelegate,
                                         RVSendingBufferDelegate,
                                         RVEncoderDelegate,
                                         RVAACEncoderDelegate,
                                         RVAdaptiveStreamingSessionProtocol {
    explicit Relay(std::weak_ptr<RVStreamingSession> session) : session(std::move(session)) {}

    void rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>& rtmp, uint64_t state) override {
        if (auto s = session.lock()) s->rtmpSessionStateDidChange(rtmp, state);
    }
    void rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>& rtmp,
                                           const platform::ErrorPtr& error) override {
        if (auto s = session.lock()) s->rtmpSessionDidDisconnectWithError(rtmp, error);
    }
    void rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>& rtmp,
                                                          const RVStreamStatus& status, double audioBps,
                                                          double videoBps) override {
        if (auto s = session.lock()) s->rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(rtmp, status, audioBps, videoBps);
    }
    void sendingBufferDidEmpty(const std::shared_ptr<RVSendingBuffer>& buffer) override {
        if (auto s = session.lock()) s->sendingBufferDidEmpty(buffer);
    }
    void sendingBufferDidFull(const std::shared_ptr<RVSendingBuffer>& buffer) override {
        if (auto s = session.lock()) s->sendingBufferDidFull(buffer);
    }
    void sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>& buffer,
                                   const std::vector<RVSendingBufferItem>& items) override {
        if (auto s = session.lock()) s->sendingBufferDidDropItems(buffer, items);
    }
    void didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>& encoder, uint64_t size) override {
        if (auto s = session.lock()) s->didEncodeAFrameSize(encoder, size);
    }
    void didAACEncodeAFrameSize(RVAACEncoder& encoder, uint64_t size) override {
        if (auto s = session.lock()) s->didAACEncodeAFrameSize(encoder, size);
    }
    std::optional<uint64_t> videoStreamingAverageBitRate() const override {
        auto s = session.lock();
        return s ? s->videoStreamingAverageBitRate() : std::nullopt;
    }
    void reloadVideoStreamingAverageBitRate(uint64_t averageVideoBitRate) override {
        if (auto s = session.lock()) s->reloadVideoStreamingAverageBitRate(averageVideoBitRate);
    }

    const std::weak_ptr<RVStreamingSession> session;
};

struct RVStreamingSession::Internals {
    std::optional<platform::NetworkState> previousNetworkState;  // under servicesMutex_
    std::shared_ptr<platform::IdleTimer::Hold> idleHold;         // under idleMutex_
    std::optional<RVSEIMessage> seiMessage;                      // under pushMutex_; waits for the next accepted frame
    // Under audioTimelineMutex_; registered channels only.
    std::map<std::string, RVAudioTimeline, std::less<>> audioTimelines;
    // The connection the timelines were anchored on (under audioTimelineMutex_), and the
    // connections the stream has had: moved on before the state reads 2 for a new one.
    uint64_t timelinesConnection = 0;
    std::atomic<uint64_t> connections{0};
};

// What the library's own programs and tests reach through the session: its delegate roles,
// called directly.
struct RVStreamingSessionAccess {
    static RVStreamingSession::Relay& relay(RVStreamingSession& session) { return *session.relay_; }
};
