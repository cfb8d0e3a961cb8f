#pragma once

// What the onboarding gate shows.
enum class GateScreen { InitialLoading, CheckingStatus, Login, EncryptionSetup, ProfileSetup, Main };

// What the gate reads at a build.
struct GateInputs {
    bool authBusy = false;
    bool authenticated = false;
    bool hasCurrentUser = false;
    bool isInitialLoad = true;
    bool isNewRegistration = false;
    bool hasCompletedEncryptionSetup = false;
    bool isDatabaseInitialized = false;
    bool encryptionCheckComplete = false;
};

// The screen and the work a build starts; pure, so it can be checked alone.
struct GateDecision {
    GateScreen screen = GateScreen::Login;
    bool clearInitialLoad = false;
    bool switchEncryptionUser = false;
    bool startEncryptionCheck = false;
    bool startDatabaseInitialization = false;
    bool scheduleSignOutReset = false;

    bool operator==(const GateDecision&) const = default;
};

GateDecision decideGateScreen(const GateInputs& in);
