#pragma once
// The interface between the stages of the push pipeline (encoders, packetizer outputs, the
// RTMP session, the sending buffer). Every operation is optional: the defaults do nothing.
//
// Tag ownership: pushBuffer hands the tag over. The receiver owns it from then on and
// releases it exactly once: after sending it, when dropping it, or at once when it does not
// take it (the default body simply lets the FlvTagPtr go, which releases it).
#include <memory>

#include <tidecast/encode/RVMetaData.h>
#include "encode/RVSEIMessage.h"
#include "push/flv_tag.h"

struct RVOutputProtocol {
    virtual ~RVOutputProtocol() = default;

    // The next stage.
    virtual void setOutput(const std::shared_ptr<RVOutputProtocol>& output) {}
    // One FLV tag and the metadata of the frame it came from.
    virtual void pushBuffer(FlvTagPtr tag, const RVMetaData& metaData) {}
    // A message to carry as H.264 SEI (into an H.264 encoder).
    virtual void pushSEIMessage(const RVSEIMessage& message) {}
};
