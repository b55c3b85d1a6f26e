// What the session tells its statistics and diagnosis services, in one place. The session
// calls each hook where the event happens (the queue is named per hook); no statistics record
// builder, reachability monitor or diagnosis object is attached yet, so the bodies record
// nothing.
#include "core/session/RVStreamingSession.h"
#include "core/support/RVLogTags.h"
#include "platform/runtime/Log.h"

// Creation (the creating thread).
void RVStreamingSession::setupDiagnosis() {}
void RVStreamingSession::initQoS() {}
void RVStreamingSession::initNetworkMonitor() {}
void RVStreamingSession::addQosEventObserver() {}

// Session queue: every state the RTMP layer reports (state 4 ends the stream record).
void RVStreamingSession::postStreamStateChangedNotify(uint64_t) {}
// The RTMP layer's thread, right after a lost connection was handed to the session queue.
void RVStreamingSession::postStreamEndWithError(const platform::ErrorPtr&) {}
// The RTMP session's send queue, when a start succeeded.
void RVStreamingSession::resetStatisticTimerAndState() {}
// The pushing thread, for every non-null picture or PCM buffer offered.
void RVStreamingSession::statisticAddVideo(const platform::PixelBufferPtr&) {}
void RVStreamingSession::statisticAddAudio(const platform::AudioBuffer&) {}
// The pushing thread, for a picture the frame-rate controller dropped.
void RVStreamingSession::statisticDropVideoSource(uint64_t) {}
// Session queue: the transport a start chose.
void RVStreamingSession::statisticTransport(bool) {}
// Session queue: every status period of the RTMP session (rates in bits per second).
void RVStreamingSession::statisticStatus(const RVStreamStatus&, double, double) {}
// The reloading thread: a new video or audio configuration (expected rates, encoder names).
void RVStreamingSession::statisticConfigurationChanged() {}
// Destroy and destruction: the sample timer goes.
void RVStreamingSession::invalidateStreamTimer() {}
// Destroy: the diagnosis objects go.
void RVStreamingSession::destroyDiagnosis() {}

// The sending buffer's drops (the producing thread) and the encoders' frames (their threads).
void RVStreamingSession::sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>& buffer,
                                                   const std::vector<RVSendingBufferItem>& items) {
    RVLogDebug(kRVLogTagStreaming, "buffer size:%llu, drop item size:%llu",
               static_cast<unsigned long long>(buffer->currentCount()), static_cast<unsigned long long>(items.size()));
}
void RVStreamingSession::didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>&, uint64_t) {}
void RVStreamingSession::didAACEncodeAFrameSize(RVAACEncoder&, uint64_t) {}
