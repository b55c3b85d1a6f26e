#pragma once
// What both inner H.264 encoders share once a picture is coded: the pending SEI message,
// guarded because it is set on the session queue and read where pictures come out, and the
// hand-over of a picture to the packetizer under the SEI carriage rule.
#include <memory>
#include <mutex>
#include <optional>

#include <tidecast/encode/RVMetaData.h>
#include "encode/RVNALUFrame.h"
#include "encode/RVOutputProtocol.h"
#include "encode/RVSEIMessage.h"

class RVPendingSEIMessage {
public:
    // A copy replaces any earlier message.
    void set(const RVSEIMessage& message);
    // The message a picture of this pts carries (its repeat count is then lowered here);
    // nothing when the picture goes out plain.
    std::optional<RVSEIMessage> takeForPicture(uint64_t pts);
    std::optional<RVSEIMessage> current() const;

private:
    mutable std::mutex mutex_;
    std::optional<RVSEIMessage> message_;
};

// The picture as one FLV video tag into `output`, carrying the pending message when the
// carriage rule says so.
void RVPushCodedPicture(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& picture,
                        const RVMetaData& metaData, RVPendingSEIMessage& pendingSEI);
