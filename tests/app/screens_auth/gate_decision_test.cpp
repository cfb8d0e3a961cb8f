/*
 * Checks the pure decision behind the sign-in gate: a set of flags goes in, and a screen comes out
 * together with the follow-up work to start. No widget is built for these cases, so each one sets
 * its flags and compares the result. The last test covers the growing delay between attempts to
 * set up the local store.
 */
#include "screens/auth/gate_decision.h"
#include "screens/auth_wrapper.h"

#include <gtest/gtest.h>

namespace {

// A user past the start-up phase, with the four flags that vary between tests. They are all plain
// bools, so their order matters at each call.
GateInputs signedIn(bool newRegistration, bool keysGood, bool checkDone, bool dbStarted)
{
    GateInputs in;
    in.isInitialLoad = false;
    in.authenticated = true;
    in.hasCurrentUser = true;
    in.isNewRegistration = newRegistration;
    in.hasCompletedEncryptionSetup = keysGood;
    in.encryptionCheckComplete = checkDone;
    in.isDatabaseInitialized = dbStarted;
    return in;
}

TEST(GateDecision, LoadingPageOnlyWhileTheStartUpRestoreIsBusy)
{
    // Default inputs stand for the first build, with isInitialLoad still true. The busy flag alone
    // therefore gives the loading page here, but not for signingIn below.
    GateInputs startup;
    startup.authBusy = true;
    EXPECT_EQ(decideGateScreen(startup).screen, GateScreen::InitialLoading);
    EXPECT_FALSE(decideGateScreen(startup).clearInitialLoad);

    // Not busy at the first build: straight to sign-in, start-up page gone.
    GateInputs idle;
    const GateDecision first = decideGateScreen(idle);
    EXPECT_EQ(first.screen, GateScreen::Login);
    EXPECT_TRUE(first.clearInitialLoad);

    // A sign-in in progress keeps the sign-in screen.
    GateInputs signingIn;
    signingIn.authBusy = true;
    signingIn.isInitialLoad = false;
    EXPECT_EQ(decideGateScreen(signingIn).screen, GateScreen::Login);
}

TEST(GateDecision, SignedInUserIsCheckedBeforeAnyScreen)
{
    const GateDecision d = decideGateScreen(signedIn(false, false, false, false));
    EXPECT_EQ(d.screen, GateScreen::CheckingStatus);
    EXPECT_TRUE(d.startEncryptionCheck);
    EXPECT_TRUE(d.switchEncryptionUser);
    // The store has to wait until the key check is complete.
    EXPECT_FALSE(d.startDatabaseInitialization);
}

TEST(GateDecision, FlagsChooseTheScreenOnceTheCheckIsDone)
{
    // Missing keys outrank a new registration: the second row gives key setup, and the profile
    // step needs good keys.
    const struct {
        bool newRegistration;
        bool keysGood;
        GateScreen screen;
    } table[] = {
        {true, true, GateScreen::ProfileSetup},
        {true, false, GateScreen::EncryptionSetup},
        {false, true, GateScreen::Main},
        {false, false, GateScreen::EncryptionSetup},
    };
    for (const auto& row : table) {
        const GateDecision d = decideGateScreen(signedIn(row.newRegistration, row.keysGood, true, false));
        EXPECT_EQ(d.screen, row.screen) << row.newRegistration << row.keysGood;
        EXPECT_TRUE(d.startDatabaseInitialization);
        EXPECT_TRUE(d.switchEncryptionUser);
        EXPECT_FALSE(d.startEncryptionCheck);
        EXPECT_FALSE(decideGateScreen(signedIn(row.newRegistration, row.keysGood, true, true))
                         .startDatabaseInitialization);
    }
}

TEST(GateDecision, SignedInWithoutAUserSkipsThePerUserWork)
{
    // The check is not done, yet the home screen is chosen: without a user there is nothing to
    // check it for.
    GateInputs in = signedIn(false, true, false, false);
    in.hasCurrentUser = false;
    const GateDecision d = decideGateScreen(in);
    EXPECT_EQ(d.screen, GateScreen::Main);
    EXPECT_FALSE(d.startEncryptionCheck || d.startDatabaseInitialization || d.switchEncryptionUser);
}

TEST(GateDecision, SignOutResetOnlyWhenThereIsStateToReset)
{
    GateInputs clean;
    clean.isInitialLoad = false;
    EXPECT_FALSE(decideGateScreen(clean).scheduleSignOutReset);
    // Sets exactly one flag per pass, so each is shown to be enough by itself to request the
    // reset.
    for (int flag = 0; flag < 3; ++flag) {
        GateInputs in = clean;
        in.isNewRegistration = flag == 0;
        in.hasCompletedEncryptionSetup = flag == 1;
        in.isDatabaseInitialized = flag == 2;
        const GateDecision d = decideGateScreen(in);
        EXPECT_EQ(d.screen, GateScreen::Login);
        EXPECT_TRUE(d.scheduleSignOutReset) << flag;
    }
}

} // namespace

// A failed set-up of the local store is tried again after 2 s, then twice
// as long each time, never more than a minute apart.
TEST(StoreSetupRetry, WaitsGrowFromTwoSecondsToAMinute)
{
    // Doubling gives 32 at the fifth failure; the sixth would be 64 and is cut to 60. Failures
    // count from 1, hence the index minus one.
    const int expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (int failures = 1; failures <= 8; ++failures)
        EXPECT_EQ(AuthWrapper::storeSetupRetryDelay(failures).count(), expected[failures - 1]) << failures;
}
