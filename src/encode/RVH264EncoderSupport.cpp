/*
 * Holds the SEI message waiting to ride on coded pictures, and hands each coded picture to the
 * packetizer; takeForPicture decides under the lock and uses up one repeat.
 */
#include "encode/RVH264EncoderSupport.h"

#include "encode/RVH264Packetizer.h"

void RVPendingSEIMessage::set(const RVSEIMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = RVSEIMessage::seiWithSEIMessage(message);
}

std::optional<RVSEIMessage> RVPendingSEIMessage::takeForPicture(uint64_t pts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A picture before the message's timestamp goes out plain without using a repeat; with
    // repeatNum 2, the next two pictures at or after it carry the message.
    if (!message_ || message_->repeatNum() <= 0 || pts < message_->timestamp()) return std::nullopt;
    RVSEIMessage carried = *message_;
    message_->setRepeatNum(message_->repeatNum() - 1);
    return carried;
}

std::optional<RVSEIMessage> RVPendingSEIMessage::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}

void RVPushCodedPicture(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& picture,
                        const RVMetaData& metaData, RVPendingSEIMessage& pendingSEI) {
    // The packetizer applies the same rule to the copy, so the decision is made once.
    std::optional<RVSEIMessage> carried = pendingSEI.takeForPicture(metaData.pts());
    // The packetizer's decrement hits this local copy, not the pending count.
    RVH264Packetizer::pushPicture(output, picture, metaData, carried ? &*carried : nullptr);
}
