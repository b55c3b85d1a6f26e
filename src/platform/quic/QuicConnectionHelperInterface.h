#pragma once
// What a connection asks of its host besides alarms and a writer.
#include "platform/quic/QuicClock.h"
#include "platform/quic/QuicRandom.h"

namespace platform::quic {

class QuicConnectionHelperInterface {
public:
    virtual ~QuicConnectionHelperInterface() = default;
    virtual const QuicClock* GetClock() const = 0;
    virtual QuicRandom* GetRandomGenerator() = 0;
};

}  // namespace platform::quic
