#pragma once

#include <chrono>
#include <functional>
#include <optional>

// The composer's typing and recording flags, and the record button's own
// send and cancel actions once a recording is locked.
struct MessageInputState {
    using Callback = std::function<void()>;

    bool hasText = false;
    bool isRecording = false;
    bool isLocked = false;
    std::chrono::milliseconds recordingDuration{0};
    Callback sendRecordingCallback;
    Callback cancelRecordingCallback;

    // An absent or empty argument keeps the current value, so a stored
    // callback stays until the next lock replaces it.
    MessageInputState copyWith(std::optional<bool> hasText = std::nullopt,
                               std::optional<bool> isRecording = std::nullopt,
                               std::optional<bool> isLocked = std::nullopt,
                               std::optional<std::chrono::milliseconds> recordingDuration = std::nullopt,
                               Callback sendRecordingCallback = {}, Callback cancelRecordingCallback = {}) const
    {
        MessageInputState out = *this;
        if (hasText)
            out.hasText = *hasText;
        if (isRecording)
            out.isRecording = *isRecording;
        if (isLocked)
            out.isLocked = *isLocked;
        if (recordingDuration)
            out.recordingDuration = *recordingDuration;
        if (sendRecordingCallback)
            out.sendRecordingCallback = std::move(sendRecordingCallback);
        if (cancelRecordingCallback)
            out.cancelRecordingCallback = std::move(cancelRecordingCallback);
        return out;
    }
};
