#pragma once
// A one-shot alarm at a deadline (microseconds on the QuicClock). The host supplies the
// timer behind it through a QuicAlarmFactory; the transport sets, moves and cancels it.
#include <cstdint>
#include <memory>

namespace platform::quic {

class QuicAlarm {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnAlarm() = 0;
    };

    explicit QuicAlarm(std::unique_ptr<Delegate> delegate) : delegate_(std::move(delegate)) {}
    virtual ~QuicAlarm() = default;
    QuicAlarm(const QuicAlarm&) = delete;
    QuicAlarm& operator=(const QuicAlarm&) = delete;

    // Arms the alarm (a deadline of 0 is taken as 1: 0 means "not set").
    void Set(uint64_t deadline);
    void Cancel();
    // Moves the deadline; a move smaller than `granularity` is ignored; 0 cancels.
    void Update(uint64_t deadline, uint64_t granularity);
    bool IsSet() const { return deadline_ != 0; }
    uint64_t deadline() const { return deadline_; }

protected:
    virtual void SetImpl() = 0;
    virtual void CancelImpl() = 0;
    virtual void UpdateImpl();  // CancelImpl, then SetImpl
    // Called by the implementation when the timer goes off: clears the deadline, then runs
    // the delegate. Does nothing when the alarm was cancelled meanwhile.
    void Fire();

private:
    std::unique_ptr<Delegate> delegate_;
    uint64_t deadline_ = 0;
};

class QuicAlarmFactory {
public:
    virtual ~QuicAlarmFactory() = default;
    virtual std::unique_ptr<QuicAlarm> CreateAlarm(std::unique_ptr<QuicAlarm::Delegate> delegate) = 0;
};

}  // namespace platform::quic
