#include "screens/auth/gate_decision.h"

GateDecision decideGateScreen(const GateInputs& in)
{
    GateDecision out;
    // Only the start-up restore shows the loading page; later busy spells
    // (a sign-in in progress) keep the sign-in screen with its own progress.
    if (in.authBusy && in.isInitialLoad) {
        out.screen = GateScreen::InitialLoading;
        return out;
    }
    out.clearInitialLoad = in.isInitialLoad;

    if (!in.authenticated) {
        out.scheduleSignOutReset =
            in.isNewRegistration || in.hasCompletedEncryptionSetup || in.isDatabaseInitialized;
        out.screen = GateScreen::Login;
        return out;
    }
    if (in.hasCurrentUser) {
        out.switchEncryptionUser = true;
        if (!in.encryptionCheckComplete) {
            out.startEncryptionCheck = true;
            out.screen = GateScreen::CheckingStatus;
            return out;
        }
        out.startDatabaseInitialization = !in.isDatabaseInitialized;
    }
    if (in.isNewRegistration)
        out.screen = in.hasCompletedEncryptionSetup ? GateScreen::ProfileSetup : GateScreen::EncryptionSetup;
    else
        out.screen = in.hasCompletedEncryptionSetup ? GateScreen::Main : GateScreen::EncryptionSetup;
    return out;
}
