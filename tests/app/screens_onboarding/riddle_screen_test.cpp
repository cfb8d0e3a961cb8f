/*
 * Checks the code generator and the on-screen human check of the onboarding flow, by typing and
 * clicking as a user would. The fixture's open() starts a coroutine that awaits the screen, and
 * the answer travels back through a shared Outcome that the tests poll with waitUntil. Checking an
 * answer takes time, so tests look at the waiting state straight after submitting and at the
 * result only once the wait is over. The awaited value has three meanings: true for a passed
 * check, false for the back arrow, and no value when the screen goes in another way.
 */
#include "onboarding_fixture.h"

#include "screens/auth/riddle_verification_screen.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace onboarding_test {
namespace {

// An empty value is itself a valid answer, so done is what tells "finished without an answer" from
// "still open".
struct Outcome {
    bool done = false;
    std::optional<bool> value;
};

// The shared pointer is taken by value, so the coroutine keeps its Outcome alive even after the
// fixture has moved on to another one. The value is stored before done is set, so whoever sees
// done also sees the answer.
QCoro::Task<void> awaitVerification(QWidget* parent, std::shared_ptr<Outcome> outcome)
{
    const std::optional<bool> value = co_await RiddleVerificationScreen::open(parent);
    outcome->value = value;
    outcome->done = true;
}

class RiddleScreenTest : public OnboardingTest {
protected:
    // Replaces the window and the outcome, so a test may call it repeatedly and each call starts
    // afresh. A QCoro task starts running when called, so the screen can be looked up without
    // awaiting the task. The result is null if no screen appeared, which callers assert against.
    RiddleVerificationScreen* open()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(480, 760);
        m_window->show();
        m_outcome = std::make_shared<Outcome>();
        awaitVerification(m_window.get(), m_outcome);
        QApplication::processEvents();
        return m_window->findChild<RiddleVerificationScreen*>();
    }

    QLineEdit* input(RiddleVerificationScreen* screen)
    {
        return screen->findChild<QLineEdit*>(QStringLiteral("code_field"));
    }
    QPushButton* button(RiddleVerificationScreen* screen, const char* name)
    {
        return screen->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    std::shared_ptr<Outcome> m_outcome;
};

// The fixed seed makes the run repeatable. 2000 codes of 6 give 12000 characters, about 375 for
// each of 32 letters, so a missing letter points to the generator and not to chance.
TEST(RiddleCodeTest, CodesAreSixCharactersOfTheUnambiguousAlphabet)
{
    QRandomGenerator random(42);
    QSet<QChar> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString code = RiddleVerificationScreen::makeCode(random);
        ASSERT_EQ(code.size(), 6);
        for (const QChar c : code) {
            EXPECT_TRUE(RiddleVerificationScreen::kAlphabet.contains(c)) << code.toStdString();
            seen.insert(c);
        }
        for (const char* excluded : {"I", "O", "0", "1"})
            EXPECT_FALSE(code.contains(QLatin1String(excluded))) << code.toStdString();
    }
    // Every letter of the alphabet turns up.
    EXPECT_EQ(seen.size(), 32);
}

TEST_F(RiddleScreenTest, ACorrectCodeInLowerCaseWithSpacesPasses)
{
    RiddleVerificationScreen* screen = open();
    ASSERT_NE(screen, nullptr);
    // A child's geometry is in its parent's coordinates, so it is compared with rect(), which
    // starts at 0,0, and not with the window's own geometry.
    EXPECT_EQ(screen->geometry(), m_window->rect());
    // It keeps covering its parent as the window changes size.
    m_window->resize(520, 800);
    QApplication::processEvents();
    EXPECT_EQ(screen->geometry(), m_window->rect());
    m_window->resize(480, 760);
    QApplication::processEvents();
    saveBothThemes(m_window.get(), QStringLiteral("onboarding_human_check"));

    // The picture's accessible texts never give the code away.
    auto* picture = screen->findChild<QWidget*>(QStringLiteral("captcha_picture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_FALSE(picture->accessibleName().isEmpty());
    EXPECT_FALSE(picture->accessibleDescription().contains(screen->currentCodeForTesting()));
    EXPECT_FALSE(picture->accessibleName().contains(screen->currentCodeForTesting()));
    // A driver of the running program reads the code as a property.
    EXPECT_EQ(screen->property("currentCodeForTesting").toString(), screen->currentCodeForTesting());
    for (QPushButton* control : screen->findChildren<QPushButton*>())
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();

    QTest::keyClicks(input(screen), QStringLiteral("  ") + screen->currentCodeForTesting().toLower() + QStringLiteral(" "));
    // Shown as capitals, as the code is drawn.
    EXPECT_EQ(input(screen)->text().trimmed(), screen->currentCodeForTesting());
    QTest::keyClick(input(screen), Qt::Key_Return);
    // No waiting comes between the key press and these checks: the screen must lock its input and
    // button at once, so that a second submission cannot start.
    EXPECT_TRUE(screen->isVerifying());
    EXPECT_FALSE(input(screen)->isEnabled());
    EXPECT_FALSE(button(screen, "verify_button")->isEnabled());
    EXPECT_TRUE(button(screen, "verify_button")->text().isEmpty());
    saveBothThemes(m_window.get(), QStringLiteral("onboarding_human_check_verifying"));

    ASSERT_TRUE(waitUntil([&] { return m_outcome->done; }));
    EXPECT_EQ(m_outcome->value, std::optional<bool>(true));
    QApplication::processEvents();
    EXPECT_EQ(m_window->findChild<RiddleVerificationScreen*>(), nullptr);
}

TEST_F(RiddleScreenTest, AWrongCodeIsRefusedWithANewCodeAndTheMessageClearsLater)
{
    RiddleVerificationScreen* screen = open();
    ASSERT_NE(screen, nullptr);
    const QString first = screen->currentCodeForTesting();
    // The code is random, so the wrong answer is picked to differ from it even if the code happens
    // to be AAAAAA.
    const QString wrong = first == QStringLiteral("AAAAAA") ? QStringLiteral("BBBBBB") : QStringLiteral("AAAAAA");
    QTest::keyClicks(input(screen), wrong);
    button(screen, "verify_button")->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->isVerifying(); }));

    EXPECT_EQ(screen->errorMessage(), QStringLiteral("Incorrect code. Please try again."));
    EXPECT_TRUE(input(screen)->text().isEmpty());
    EXPECT_TRUE(input(screen)->isEnabled());
    EXPECT_NE(screen->currentCodeForTesting(), first);
    // The coroutine is still suspended: a wrong answer does not end the await.
    EXPECT_FALSE(m_outcome->done);
    saveBothThemes(m_window.get(), QStringLiteral("onboarding_human_check_wrong"));

    // A new code keeps the message and what was typed.
    QTest::keyClicks(input(screen), QStringLiteral("XY"));
    const QString second = screen->currentCodeForTesting();
    button(screen, "new_code_button")->click();
    EXPECT_NE(screen->currentCodeForTesting(), second);
    EXPECT_EQ(screen->errorMessage(), QStringLiteral("Incorrect code. Please try again."));
    EXPECT_EQ(input(screen)->text(), QStringLiteral("XY"));

    // The message goes by itself; the screen stays.
    ASSERT_TRUE(waitUntil([&] { return screen->errorMessage().isEmpty(); }));
    EXPECT_FALSE(m_outcome->done);

    // No limit on attempts: the new code still passes, also when set as
    // lower-case text without passing the typing filter.
    input(screen)->setText(screen->currentCodeForTesting().toLower());
    button(screen, "verify_button")->click();
    ASSERT_TRUE(waitUntil([&] { return m_outcome->done; }));
    EXPECT_EQ(m_outcome->value, std::optional<bool>(true));
}

// Three spaces count as empty once trimmed. The message is expected right after the click, with no
// verifying phase and so no waitUntil.
TEST_F(RiddleScreenTest, AnEmptyAnswerAsksForTheCodeAtOnce)
{
    RiddleVerificationScreen* screen = open();
    ASSERT_NE(screen, nullptr);
    QTest::keyClicks(input(screen), QStringLiteral("   "));
    button(screen, "verify_button")->click();
    EXPECT_FALSE(screen->isVerifying());
    EXPECT_EQ(screen->errorMessage(), QStringLiteral("Please enter the code"));
    saveBothThemes(m_window.get(), QStringLiteral("onboarding_human_check_empty"));
}

TEST_F(RiddleScreenTest, LeavingGivesFalseByTheBackArrowAndNothingOtherwise)
{
    const struct {
        const char* how;
        std::optional<bool> expected;
    } cases[] = {{"back", false}, {"escape", std::nullopt}, {"closed_while_checking", std::nullopt}};
    for (const auto& c : cases) {
        RiddleVerificationScreen* screen = open();
        ASSERT_NE(screen, nullptr);
        // Copied into a std::string so that == compares the text; on const char* it would compare
        // pointers.
        const std::string how = c.how;
        if (how == "back") {
            button(screen, "back_button")->click();
        } else if (how == "escape") {
            QTest::keyClick(screen, Qt::Key_Escape);
        } else {
            // The right code, but the screen goes during the wait.
            QTest::keyClicks(input(screen), screen->currentCodeForTesting());
            button(screen, "verify_button")->click();
            // Makes sure the deletion below really falls within the wait; otherwise the case would
            // not test what its name says.
            ASSERT_TRUE(screen->isVerifying());
            // Deleting a child takes it out of its parent's list, so the window does not delete it
            // again. The awaiting coroutine must still resume, with no value although the typed
            // code was right.
            delete screen;
        }
        ASSERT_TRUE(waitUntil([&] { return m_outcome->done; })) << how;
        EXPECT_EQ(m_outcome->value, c.expected) << how;
    }
}

} // namespace
} // namespace onboarding_test
