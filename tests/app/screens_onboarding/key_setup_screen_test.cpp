/*
 * Checks the key setup screen from the first tap to stored and published keys, and through
 * failure, automatic retries and a restart by hand. The tests press the real button and read the
 * state, texts and counters; the success and retry tests also look into the secure storage. The
 * fixture counts entries into Generating and calls of the completion callback, which is how the
 * number of attempts is proved. A backend must be started before the screen opens, because the
 * screen is built on the sign-in state made with it.
 */
#include "onboarding_fixture.h"

#include "services/identity/encryption_service.h"

#include "tests/support/text_contrast.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace onboarding_test {
namespace {

// The order in which the function tries its words decides, not their order in the text: "device
// lost its network" names the device first and still gets the network message. "Lost CONNECTION"
// shows that case does not matter. A text with no known word, the empty one included, gets the
// general message.
TEST(KeyGenerationErrorMessageTest, TheFirstMatchingWordChoosesTheMessage)
{
    const struct {
        const char* failure;
        const char* message;
    } cases[] = {
        {"network: Connection refused (HTTP 0)", "Network connection failed. Check your internet connection."},
        {"Lost CONNECTION to host", "Network connection failed. Check your internet connection."},
        {"Keychain permission denied", "Storage permission denied. Please allow app to store keys securely."},
        {"ECDH not supported on this device", "Device encryption not supported. Try a different device."},
        {"device lost its network", "Network connection failed. Check your internet connection."},
        {"Invalid public key format", "Key generation failed. Trying again..."},
        {"", "Key generation failed. Trying again..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyGenerationErrorMessage(QString::fromUtf8(c.failure)), QString::fromUtf8(c.message)) << c.failure;
}

class KeySetupScreenTest : public OnboardingTest {
protected:
    // Needs m_auth, so startBackend() or registerUser() comes first. The window owns the returned
    // screen, which stays valid until the window is replaced or torn down. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EncryptionSetupScreen* openScreen()
    {
        m_completions = 0;
        auto screen = std::make_unique<EncryptionSetupScreen>([this] { ++m_completions; }, *m_auth);
        EncryptionSetupScreen* raw = showInWindow(std::move(screen));
        countGenerations(raw);
        EXPECT_TRUE(waitUntil([raw] { return raw->introFinished(); }));
        return raw;
    }

    // Counts starts, whether by the button or by an automatic retry. The screen is also the
    // connection's context object, so the connection ends with it. A second call on the same
    // screen would count each start twice.
    void countGenerations(EncryptionSetupScreen* screen)
    {
        m_generations = 0;
        QObject::connect(screen, &EncryptionSetupScreen::stateChanged, screen, [this](KeyGenerationState state) {
            if (state == KeyGenerationState::Generating)
                ++m_generations;
        });
    }

    static QPushButton* button(EncryptionSetupScreen* screen)
    {
        return screen->findChild<QPushButton*>(QStringLiteral("key_setup_button"));
    }

    int m_completions = 0;
    int m_generations = 0;
};

TEST_F(KeySetupScreenTest, GeneratesAndPublishesTheKeysThenContinuesOnRequest)
{
    startBackend();
    // Comes after startBackend(), because registering goes through the client that call sets up.
    const QString userId = registerUser(QStringLiteral("keys_ok"));
    EncryptionSetupScreen* screen = openScreen();
    EXPECT_EQ(screen->state(), KeyGenerationState::Idle);
    EXPECT_EQ(screen->statusTitle(), QStringLiteral("Ready to Generate Keys"));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Tap the button below to create your encryption keys"));
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Generate Encryption Keys"));
    saveBothThemes(m_window.get(), QStringLiteral("key_setup"));

    button(screen)->click();
    // Read straight after the click with no wait: the state has to change within the click itself.
    // The button is disabled from then on, which keeps a second tap from starting another run.
    EXPECT_EQ(screen->state(), KeyGenerationState::Generating);
    EXPECT_EQ(screen->statusTitle(), QStringLiteral("Generating & Validating Keys..."));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Creating and testing your encryption keys for security..."));
    EXPECT_FALSE(screen->isButtonEnabled());
    EXPECT_TRUE(screen->buttonText().isEmpty());
    saveBothThemes(m_window.get(), QStringLiteral("key_setup_generating"));

    // Ends on success or failure alike, so a failed run stops at once with its error message
    // instead of using up the waiting time.
    ASSERT_TRUE(waitUntil([&] { return screen->state() != KeyGenerationState::Generating; }));
    ASSERT_EQ(screen->state(), KeyGenerationState::Success) << screen->errorMessage().toStdString();
    EXPECT_EQ(screen->statusTitle(), QStringLiteral("Keys Generated Successfully!"));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Your messages are now secure with end-to-end encryption"));
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Continue"));
    saveBothThemes(m_window.get(), QStringLiteral("key_setup_success"));

    // The pair is kept here and published: the check a later start makes passes.
    EXPECT_TRUE(runTask(m_storage->read(EncryptionService::kPrivateKeyPrefix + userId)).has_value());
    // Keys have a pending slot beside the final one. After success the final slot is filled and
    // the pending one is empty.
    EXPECT_FALSE(runTask(m_storage->read(EncryptionService::kPendingPrivateKeyPrefix + userId)).has_value());
    auto service = encryptionService();
    EXPECT_TRUE(runTask(service->validateKeysExist(userId)));

    // The screen never leaves by itself.
    EXPECT_EQ(m_completions, 0);
    // The same button now continues instead of generating: completions go from 0 to 1 and
    // generations stay at 1.
    button(screen)->click();
    EXPECT_EQ(m_completions, 1);
    EXPECT_EQ(m_generations, 1);
}

// The backend runs and m_auth exists, but no account was registered, so there is no user to make
// keys for. The tap must leave the screen idle without even passing through Generating, which the
// counter would have caught.
TEST_F(KeySetupScreenTest, WithoutASignedInUserTheButtonDoesNothing)
{
    startBackend();
    EncryptionSetupScreen* screen = openScreen();
    button(screen)->click();
    EXPECT_EQ(screen->state(), KeyGenerationState::Idle);
    EXPECT_EQ(m_generations, 0);
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Generate Encryption Keys"));
}

TEST_F(KeySetupScreenTest, AnUnreachableBackendIsRetriedThreeTimesThenByHand)
{
    startBackend();
    const QString userId = registerUser(QStringLiteral("keys_offline"));
    // Long enough that the pending retry is still waiting when the test
    // starts one by hand, however slow the machine.
    EncryptionSetupScreen::setRetryPauseUnitForTesting(std::chrono::seconds(60));
    EncryptionSetupScreen* screen = openScreen();
    // Stopped only now, since registering the user needed it. From here on every attempt fails to
    // connect.
    m_backend.stop();

    button(screen)->click();
    // Failed alone is not enough, as it is also the final state; the pending flag marks the pause
    // before an automatic retry.
    ASSERT_TRUE(waitUntil([&] { return screen->state() == KeyGenerationState::Failed && screen->isRetryPending(); }));
    EXPECT_EQ(screen->retryCount(), 0);
    EXPECT_EQ(screen->statusTitle(), QStringLiteral("Generation Failed"));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Retrying automatically..."));
    EXPECT_EQ(screen->errorMessage(), QStringLiteral("Network connection failed. Check your internet connection."));
    // The label changes to "Try Again" only when the automatic retries are used up, as checked
    // further down.
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Generate Encryption Keys"));
    saveBothThemes(m_window.get(), QStringLiteral("key_setup_retrying"));

    // A start by hand during the pause replaces the pending retry.
    button(screen)->click();
    EXPECT_EQ(screen->state(), KeyGenerationState::Generating);
    EXPECT_FALSE(screen->isRetryPending());
    // The first tap made attempt 1 and this one attempt 2; the waiting retry was dropped without
    // running.
    EXPECT_EQ(m_generations, 2);

    // Shortened while attempt 2 is still under way, so the pauses that follow it take milliseconds
    // instead of minutes.
    EncryptionSetupScreen::setRetryPauseUnitForTesting(std::chrono::milliseconds(10));
    // All three conditions are needed: the screen is also Failed between retries, and the count
    // alone does not tell whether the last attempt has ended.
    const auto usedUp = [&] {
        return screen->state() == KeyGenerationState::Failed && screen->retryCount() == 3 && !screen->isRetryPending();
    };
    ASSERT_TRUE(waitUntil(usedUp));
    // Two attempts by hand and three automatic retries after the second: 2 + 3 = 5.
    EXPECT_EQ(m_generations, 5);
    EXPECT_EQ(screen->statusText(), QStringLiteral("Please try again manually"));
    EXPECT_EQ(screen->errorMessage(), QStringLiteral("Network connection failed. Check your internet connection."));
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Try Again"));
    saveBothThemes(m_window.get(), QStringLiteral("key_setup_failed"));
    // Its label reads at 4.5:1 or more on the orange, in both themes.
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        AppTheme::apply(AppTheme::themeFor(brightness));
        QApplication::processEvents();
        const QImage pixels = button(screen)->grab().toImage();
        // The inset of 4 px leaves out the rounded corners, where the page shows through.
        const QColor orange = yorv::test::dominantColor(pixels, pixels.rect().adjusted(4, 4, -4, -4));
        // A ratio of 1 means equal brightness, so 1.05 allows a slight difference from the
        // expected orange.
        EXPECT_LE(yorv::test::contrastRatio(orange, QColor(QRgb(0xF57C00))), 1.05) << orange.name().toStdString();
        const QList<double> lines = yorv::test::lineContrasts(pixels, pixels.rect().adjusted(6, 6, -6, -6), orange);
        // One line of text is expected; a label that wrapped or was not found would give another
        // count.
        ASSERT_EQ(lines.size(), 1) << int(brightness);
        EXPECT_GE(lines.first(), 4.5) << int(brightness);
        // So does the error in its box, and the state's title on the page.
        auto* box = screen->findChild<QFrame*>(QStringLiteral("key_error_box"));
        ASSERT_NE(box, nullptr);
        const QImage page = m_window->grab().toImage();
        for (QLabel* text : {box->findChild<QLabel*>(), m_window->findChild<QLabel*>(QStringLiteral("status_title"))}) {
            ASSERT_NE(text, nullptr);
            const QRect area(text->mapTo(m_window.get(), QPoint(0, 0)), text->size());
            // The ground is measured around the text itself, so the same check serves the box and
            // the page in both themes.
            const QColor ground = yorv::test::dominantColor(page, area);
            const QList<double> red = yorv::test::lineContrasts(page, area, ground);
            ASSERT_FALSE(red.isEmpty()) << int(brightness);
            // The message may wrap, so each line has to reach the ratio by itself.
            for (const double ratio : red)
                EXPECT_GE(ratio, 4.5) << int(brightness) << " " << text->text().toStdString();
        }
    }
    AppTheme::apply(AppTheme::lightTheme());
    QApplication::processEvents();

    // "Try Again" gives three more automatic retries.
    button(screen)->click();
    // The tap resets the count at once, before the new attempt has a result.
    EXPECT_EQ(screen->retryCount(), 0);
    EXPECT_EQ(screen->state(), KeyGenerationState::Generating);
    ASSERT_TRUE(waitUntil(usedUp));
    // The 5 from before, one attempt by hand and three retries: 5 + 1 + 3 = 9.
    EXPECT_EQ(m_generations, 9);
    EXPECT_EQ(m_completions, 0);
    // Nothing half-made took the place of a key.
    EXPECT_FALSE(runTask(m_storage->read(EncryptionService::kPrivateKeyPrefix + userId)).has_value());
}

} // namespace
} // namespace onboarding_test
