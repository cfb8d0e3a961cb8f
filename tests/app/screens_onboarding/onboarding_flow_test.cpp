/*
 * Drives the account gate from the sign-in screen onward against a test backend, typing into the
 * real fields and pressing the real buttons, found by object name. A new account passes the human
 * check, key setup and the profile step before home; a returning one goes from sign-in through key
 * setup to home; one that backs out of the check stays at sign-in. The gate changes screen
 * asynchronously, so the tests wait for the expected GateScreen and then cast currentPage() to
 * that screen's class. The gate refers to the provider in m_auth, which must outlive it.
 */
#include "onboarding_fixture.h"

#include "screens/auth/custom_login_screen.h"
#include "screens/auth/profile_setup_screen.h"
#include "screens/auth/riddle_verification_screen.h"
#include "screens/auth_wrapper.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/sync_prevention_manager.h"
#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/image_picker_widget.h"
#include "widgets/image_picker/message_bar.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace onboarding_test {
namespace {

// Stands in for a file dialog by answering at once with a fixed path. The path is taken by value,
// so the coroutine holds its own copy.
QCoro::Task<std::optional<QString>> pickedFile(QString path)
{
    co_return path;
}

class OnboardingFlowTest : public OnboardingTest {};

// A new account from the sign-in screen to home, through every step with
// the real screens: the drawn code, key setup and a profile picture.
TEST_F(OnboardingFlowTest, ANewAccountIsVerifiedGetsKeysAndAPictureAndReachesHome)
{
    startBackend();
    const QString picture = writePortrait(m_dir.filePath(QStringLiteral("me.jpg")));
    AuthWrapper gate(*m_auth);
    gate.resize(480, 760);
    gate.show();
    ASSERT_EQ(gate.currentScreen(), GateScreen::Login);

    auto* login = qobject_cast<CustomLoginScreen*>(gate.currentPage());
    ASSERT_NE(login, nullptr);
    // Turns the form from signing in to registering. Without it the same fields and button sign in
    // an existing account, as in the next test.
    login->toggleMode();
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("username_field")), QStringLiteral("newcomer"));
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("password_field")), QStringLiteral("secret12"));
    login->findChild<QPushButton*>(QStringLiteral("submit_button"))->click();

    // The human check opens over the sign-in screen; no account exists yet.
    RiddleVerificationScreen* riddle = nullptr;
    // The lambda stores the pointer as it tests it, so riddle is set once the wait succeeds.
    ASSERT_TRUE(waitUntil([&] { return (riddle = gate.findChild<RiddleVerificationScreen*>()) != nullptr; }));
    EXPECT_FALSE(m_auth->isAuthenticated());
    // The form underneath is out of reach while the check is open.
    EXPECT_FALSE(login->findChild<QLineEdit*>(QStringLiteral("username_field"))->isEnabled());
    saveBothThemes(&gate, QStringLiteral("onboarding_flow_human_check"));
    // The code is drawn, not fixed, so the answer is read from the open screen itself.
    QTest::keyClicks(riddle->findChild<QLineEdit*>(QStringLiteral("code_field")), riddle->currentCodeForTesting());
    riddle->findChild<QPushButton*>(QStringLiteral("verify_button"))->click();

    // Account made, no keys yet: key setup, with messages held back.
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::EncryptionSetup; }));
    ASSERT_TRUE(m_auth->isAuthenticated());
    const QString userId = m_auth->currentUser()->id;
    // The block covers the time between the account and its keys: set here, and lifted by the time
    // the profile step shows.
    EXPECT_TRUE(SyncPreventionManager::isSyncBlockedForUser(userId));
    auto* keys = qobject_cast<EncryptionSetupScreen*>(gate.currentPage());
    ASSERT_NE(keys, nullptr);
    // The pictures are saved after the intro has ended, so that they show the finished screen.
    ASSERT_TRUE(waitUntil([&] { return keys->introFinished(); }));
    saveBothThemes(&gate, QStringLiteral("onboarding_flow_key_setup"));
    auto* keyButton = keys->findChild<QPushButton*>(QStringLiteral("key_setup_button"));
    // One button serves two steps: this press starts making the keys, and the press after Success
    // moves the gate on.
    keyButton->click();
    ASSERT_TRUE(waitUntil([&] { return keys->state() == KeyGenerationState::Success; }))
        << keys->errorMessage().toStdString();
    keyButton->click();

    // Keys recorded: the profile step of a new account.
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::ProfileSetup; }));
    EXPECT_FALSE(SyncPreventionManager::isSyncBlockedForUser(userId));
    // The preference key ends in the user's id, so the record belongs to this account and not to
    // the device as a whole.
    EXPECT_EQ(m_preferences->getBool(AuthWrapper::kEncryptionSetupPrefix + userId), true);
    auto* profile = qobject_cast<ProfileSetupScreen*>(gate.currentPage());
    ASSERT_NE(profile, nullptr);
    ImagePickerWidget* picker = profile->picker();
    // Replaces the system's picker, so that choosing from the gallery yields the prepared portrait
    // without a dialog.
    picker->setPickFunction([picture](QWidget*, ImageSource) { return pickedFile(picture); });
    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_NE(picker->sheet(), nullptr);
    picker->sheet()->entry(ImagePickerSheet::Choice::ChooseFromGallery)->click();
    // Next must wait for the picture: pressed earlier, the step could end without one and no
    // notice would be raised.
    ASSERT_TRUE(waitUntil([&] { return picker->isShowingPicture(); }));
    saveBothThemes(&gate, QStringLiteral("onboarding_flow_profile_setup"));
    profile->findChild<QPushButton*>(QStringLiteral("next_button"))->click();

    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::Main; }));
    // The notice outlives the screen that raised it.
    ASSERT_NE(MessageBar::current(&gate), nullptr);
    EXPECT_EQ(MessageBar::current(&gate)->text(), QStringLiteral("Profile photo saved successfully!"));
    // Reads the row back from the backend, so the name and picture are proved to be stored and not
    // just shown.
    const auto rows = runTask(SupabaseClient::instance()
                                  .from(QStringLiteral("profiles"))
                                  .select(QStringLiteral("username,avatar_url"))
                                  .eq(QStringLiteral("id"), userId)
                                  .execute());
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->object().value(QStringLiteral("username")).toString(), QStringLiteral("newcomer"));
    EXPECT_TRUE(rows->object().value(QStringLiteral("avatar_url")).toString().contains(QStringLiteral("/avatars/") + userId));
    auto service = encryptionService();
    EXPECT_TRUE(runTask(service->validateKeysExist(userId)));
}

// An existing account signing in on a device without its keys: key setup,
// then home, with no profile step.
TEST_F(OnboardingFlowTest, AnExistingAccountOnANewDeviceMakesKeysAndGoesHome)
{
    startBackend();
    {
        // Registers through a service of its own and signs out again, so the account exists on the
        // backend while the form below still has to sign it in.
        YorvAuthService service;
        ASSERT_TRUE(runTask(service.registerWithUsername(QStringLiteral("returning"), QStringLiteral("secret12"))).success);
        runTask(service.signOut());
    }
    // The provider is replaced before the gate is built; doing it afterwards would destroy the one
    // the gate refers to.
    m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    AuthWrapper gate(*m_auth);
    gate.resize(480, 760);
    gate.show();
    auto* login = qobject_cast<CustomLoginScreen*>(gate.currentPage());
    ASSERT_NE(login, nullptr);
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("username_field")), QStringLiteral("returning"));
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("password_field")), QStringLiteral("secret12"));
    login->findChild<QPushButton*>(QStringLiteral("submit_button"))->click();

    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::EncryptionSetup; }));
    auto* keys = qobject_cast<EncryptionSetupScreen*>(gate.currentPage());
    ASSERT_NE(keys, nullptr);
    auto* keyButton = keys->findChild<QPushButton*>(QStringLiteral("key_setup_button"));
    keyButton->click();
    ASSERT_TRUE(waitUntil([&] { return keys->state() == KeyGenerationState::Success; }))
        << keys->errorMessage().toStdString();
    keyButton->click();
    // Nothing here presses Next on a profile step, so a gate that stopped there would make this
    // wait fail.
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::Main; }));
}

// Backing out of the human check leaves the sign-in screen and no account.
TEST_F(OnboardingFlowTest, BackingOutOfTheHumanCheckCreatesNoAccount)
{
    startBackend();
    AuthWrapper gate(*m_auth);
    gate.resize(480, 760);
    gate.show();
    auto* login = qobject_cast<CustomLoginScreen*>(gate.currentPage());
    ASSERT_NE(login, nullptr);
    login->toggleMode();
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("username_field")), QStringLiteral("hesitant"));
    QTest::keyClicks(login->findChild<QLineEdit*>(QStringLiteral("password_field")), QStringLiteral("secret12"));
    bool finished = false;
    // Connected before the press, so the signal cannot be missed however soon the submission ends.
    QObject::connect(login, &CustomLoginScreen::submitFinished, login, [&] { finished = true; });
    login->findChild<QPushButton*>(QStringLiteral("submit_button"))->click();
    RiddleVerificationScreen* riddle = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (riddle = gate.findChild<RiddleVerificationScreen*>()) != nullptr; }));
    riddle->findChild<QPushButton*>(QStringLiteral("back_button"))->click();
    // Checked without waiting: the form must be usable again as soon as Back has been pressed. The
    // submission itself may finish later, which the next wait covers.
    EXPECT_TRUE(login->findChild<QLineEdit*>(QStringLiteral("username_field"))->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_EQ(gate.currentScreen(), GateScreen::Login);
    // Backing out is a choice and not an error, so the form shows no message.
    EXPECT_TRUE(login->bannerText().isEmpty());
}

} // namespace
} // namespace onboarding_test
