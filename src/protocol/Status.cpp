/*
 * Keeps the last notification and reads its third field, the step key, to tell whether a procedure
 * still runs.
 */
#include "protocol/Status.h"

void Status::update(const Message& message) {
    if (message.type != Message::Notification) return;
    last_ = message;
    TemporaryStringView text(message.payload,
                             message.length <= Message::kMaxPayload ? message.length : Message::kMaxPayload);
    // Cleared first, so idle, short or completed notifications leave it false.
    procedureRunning_ = false;
    if (text.startsWith("idle;")) return;
    // The third field is the step key.
    for (int field = 0; field < 2; ++field) {
        uint32_t separator = text.find(';');
        if (separator == text.size()) return;
        text = text.dropFront(separator + 1);
    }
    // For "upgrade;40;download;;text", two skips leave "download;;text", so the key is "download".
    TemporaryStringView key(text.data(), text.find(';'));
    procedureRunning_ = !key.empty() && !(key == kCompletedKey);
}
