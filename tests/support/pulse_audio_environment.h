#pragma once

#include "tests/support/pulse_audio_server.h"

#include <gtest/gtest.h>

namespace yorv::test {

// One private audio server for a whole test program, started before any
// test opens audio, so that Qt's audio layer connects to it and nowhere else.
class PulseAudioEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const QString error = server.start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    void TearDown() override { server.stop(); }

    PulseAudioServer server;
};

// Registers the program's audio server with the test runner, which owns it.
inline PulseAudioEnvironment* addPulseAudioEnvironment()
{
    return static_cast<PulseAudioEnvironment*>(::testing::AddGlobalTestEnvironment(new PulseAudioEnvironment));
}

} // namespace yorv::test
