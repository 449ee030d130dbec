#pragma once

#include "protocol/ClientProtocol.h"
#include "protocol/Message.h"

// The hub's state as the last notification ("name;progress;key;;text", or
// "idle;;;") told it: the frontend replays that notification to every client
// that connects, and answers requests itself while a procedure runs.
class Status {
public:
    static constexpr TemporaryStringView kIdle = ClientProtocol::kIdle;
    static constexpr TemporaryStringView kCompletedKey = ClientProtocol::kCompletedKey;

    // Takes `message` when it is a notification; anything else leaves the state as it was.
    void update(const Message& message);

    // The last notification, or the None message before the first.
    const Message& last() const { return last_; }
    // True from a procedure's progress until its final step; false when idle or completed.
    bool procedureRunning() const { return procedureRunning_; }

private:
    Message last_;
    bool procedureRunning_ = false;
};
