/*
 * Drives the message composer from typed text to send callback, and the state holders around it:
 * draft, recording, scroll position and floating header. The Composer helper puts a MessageInput
 * over the draft that watchChatInput finds for a conversation id; text goes into the draft's
 * document, the widget picks send or record from it, and a press lands in the sent list. Drafts
 * live in the root ProviderScope and are shared by id, so tests use ids of their own. Holder tests
 * count the changed signal to tell recorded updates from ignored ones.
 */
#include "providers/chat_input.h"
#include "providers/chat_scroll.h"
#include "providers/chat_ui.h"
#include "providers/provider_memory_manager.h"
#include "providers/provider_scope.h"
#include "widgets/bidi_text_field.h"
#include "widgets/composer/message_input.h"
#include "widgets/composer/message_input_notifier.h"
#include "widgets/voice/voice_record_button.h"
#include "platform/platform_registry.h"
#include "platform/wake_lock.h"

#include "tests/support/wait.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using yorv::test::waitUntil;

namespace {

// A composer over the draft of one conversation, counting its text sends.
struct Composer {
    // The send callback captures this, so a Composer has to stay at the address where it was
    // built.
    explicit Composer(const QString& conversationId)
        : input(watchChatInput(ProviderScope::root(), conversationId))
    {
        MessageInput::Callbacks callbacks;
        // The callback is handed no text, so it reads the draft's state at the moment of sending.
        // Trimming happens here, and the draft itself is left as it was.
        callbacks.onSendMessage = [this] { sent.append(input->state().text.trimmed()); };
        widget = std::make_unique<MessageInput>(QStringLiteral("message_input_") + conversationId, input->controller(),
                                                std::move(callbacks));
        widget->resize(400, 64);
        widget->show();
        // Text is tracked from the first frame on.
        QApplication::processEvents();
    }

    // Edits the document through a cursor instead of key events, so it appends in one insertion
    // whatever the focus or enabled state of the field.
    void type(const QString& text)
    {
        QTextCursor cursor(input->controller());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
    }
    QToolButton* button(const char* name) const { return widget->findChild<QToolButton*>(QLatin1String(name)); }
    QWidget* recordButton() const { return widget->findChild<QWidget*>(QStringLiteral("voice")); }
    // isVisibleTo asks about visibility relative to the composer, so the answer doesn't depend on
    // whether the window is really on screen.
    bool sendShown() const { return button("send")->isVisibleTo(widget.get()); }
    void pressSend() const { button("send")->click(); }

    // Declared before widget, so it is destroyed after it: the document the widget edits is still
    // held while the widget goes.
    std::shared_ptr<ChatInput> input;
    std::unique_ptr<MessageInput> widget;
    QStringList sent;
};

TEST(ComposerTest, SendIsOfferedOnlyForTextThatIsNotBlank)
{
    Composer composer(QStringLiteral("c1"));
    EXPECT_FALSE(composer.sendShown());
    EXPECT_TRUE(composer.recordButton()->isVisibleTo(composer.widget.get()));

    struct Case {
        const char* name;
        QString text;
        bool hasText;
    };
    // Vertical tab and form feed count as blank like spaces do, while the bell is not whitespace,
    // so even alone it makes the text sendable.
    const QList<Case> cases{
        {"spaces", QStringLiteral("    "), false},
        {"line breaks and tabs", QStringLiteral("\n\t\r\n \u000B\u000C"), false},
        {"a word inside spaces", QStringLiteral("  hi  "), true},
        {"a bell character", QStringLiteral("\u0007"), true},
        {"a direction override before a word", QStringLiteral("\u202Eabc"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // type() appends, so without this the "hi" of one case would still be there in the next
        // and hide a wrong answer.
        composer.input->controller()->clear();
        composer.type(c.text);
        EXPECT_EQ(composer.widget->inputState().hasText, c.hasText);
        EXPECT_EQ(composer.sendShown(), c.hasText);
        // Record and send trade places: exactly one of them is shown in each case.
        EXPECT_EQ(composer.recordButton()->isVisibleTo(composer.widget.get()), !c.hasText);
    }
    composer.input->controller()->clear();
    composer.type(QStringLiteral("  hello there \n"));
    composer.pressSend();
    EXPECT_EQ(composer.sent, QStringList({"hello there"}));
}

TEST(ComposerTest, SubmitOfBlankTextOrDuringARecordingSendsNothing)
{
    Composer composer(QStringLiteral("c2"));
    composer.type(QStringLiteral("  \n "));
    auto* field = composer.widget->findChild<BidiTextField*>();
    ASSERT_NE(field, nullptr);
    // The key goes straight to the field, so this tests the shortcut's own check for blank text,
    // not the hidden button.
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(composer.sent.isEmpty());

    // Appended to the blank text, this makes the draft "  \n words", which could be sent. From
    // here only the recording can hold it back.
    composer.type(QStringLiteral("words"));
    composer.widget->notifier().startRecording();
    // No events are processed after startRecording(), so the field has to be locked within that
    // call.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(composer.widget->findChild<QToolButton*>()->isEnabled()); // the add button comes first
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(composer.sent.isEmpty());
    composer.widget->notifier().stopRecording();
    EXPECT_TRUE(field->isEnabled());
}

TEST(ComposerTest, HundredKilobytePasteIsKeptWholeAndSent)
{
    Composer composer(QStringLiteral("c3"));
    QString big;
    big.reserve(100 * 1024);
    // Whole lines are added until the size is reached, so the text ends a little above 102400
    // UTF-16 units, with Hebrew letters and surrogate pairs throughout.
    while (big.size() < 100 * 1024)
        big += QStringLiteral("lorem ipsum dolor sit amet, \u05E9\u05DC\u05D5\u05DD 😀\n");
    composer.type(big); // one insertion, as a paste is
    EXPECT_TRUE(composer.widget->inputState().hasText);
    // The state keeps the text untrimmed, final line break included; only the sent copy loses it.
    EXPECT_EQ(composer.input->state().text, big);
    composer.pressSend();
    ASSERT_EQ(composer.sent.size(), 1);
    EXPECT_EQ(composer.sent.first(), big.trimmed());
}

TEST(ComposerTest, EachConversationKeepsItsOwnDraft)
{
    Composer first(QStringLiteral("conv-a"));
    first.type(QStringLiteral("draft for A"));
    // Built while the first composer is still alive, so a draft shared between ids would show up
    // here at once.
    Composer second(QStringLiteral("conv-b"));
    EXPECT_TRUE(second.input->state().text.isEmpty());
    EXPECT_FALSE(second.sendShown());
    second.type(QStringLiteral("for B"));
    EXPECT_EQ(first.input->state().text, QStringLiteral("draft for A"));
    // A second composer of conversation A shares A's draft.
    EXPECT_EQ(watchChatInput(ProviderScope::root(), QStringLiteral("conv-a"))->state().text,
              QStringLiteral("draft for A"));
}

TEST(ComposerTest, ComposerOverAKeptDraftOffersSendAtOnce)
{
    // Holding the draft here keeps it alive until the composer asks for the same id and gets this
    // text.
    auto input = watchChatInput(ProviderScope::root(), QStringLiteral("c4"));
    input->controller()->setPlainText(QStringLiteral("kept"));
    Composer composer(QStringLiteral("c4"));
    // The text was set before the widget existed and doesn't change afterwards, so the widget has
    // to look at the draft itself rather than wait for a change.
    EXPECT_TRUE(composer.sendShown());
    composer.pressSend();
    EXPECT_EQ(composer.sent, QStringList({"kept"}));
}

TEST(ComposerTest, ClearTextEmptiesControllerAndState)
{
    auto input = watchChatInput(ProviderScope::root(), QStringLiteral("c5"));
    input->controller()->setPlainText(QStringLiteral("to go"));
    EXPECT_EQ(input->state().text, QStringLiteral("to go"));
    // Connected after setPlainText, so the count covers clearText() alone.
    int changes = 0;
    QObject::connect(input.get(), &StateHolder::changed, [&] { ++changes; });
    input->clearText();
    EXPECT_TRUE(input->controller()->toPlainText().isEmpty());
    EXPECT_TRUE(input->state().text.isEmpty());
    EXPECT_EQ(changes, 1); // the controller's own report changes nothing further
}

TEST(ComposerTest, HintFollowsTheAreaWidth)
{
    // The longer hint starts at exactly 250; 249 still gets the short one.
    EXPECT_EQ(MessageInput::hintForWidth(249), QStringLiteral("Message..."));
    EXPECT_EQ(MessageInput::hintForWidth(250), QStringLiteral("Type a message..."));
    Composer composer(QStringLiteral("c6"));
    // At 220 the whole composer is below the 250 limit, so its text area must be too. Processing
    // events lets the new layout reach the field before the hint is read.
    composer.widget->resize(220, 64);
    QApplication::processEvents();
    EXPECT_EQ(composer.widget->findChild<BidiTextField*>()->placeholderText(), QStringLiteral("Message..."));
    composer.widget->resize(600, 64);
    QApplication::processEvents();
    EXPECT_EQ(composer.widget->findChild<BidiTextField*>()->placeholderText(), QStringLiteral("Type a message..."));
}

TEST(ComposerTest, RecordingFlagsAndLockedControls)
{
    Composer composer(QStringLiteral("c7"));
    MessageInputNotifier& notifier = composer.widget->notifier();
    int sends = 0;
    int cancels = 0;
    notifier.sendRecording(); // no stored action: only the flags
    EXPECT_FALSE(notifier.state().isRecording);

    notifier.startRecording();
    notifier.lockRecording();
    // A duration other than zero, so the later check for 0ms proves a reset.
    notifier.updateRecordingDuration(65s);
    notifier.setRecordingCallbacks([&] { ++sends; }, [&] { ++cancels; });
    // The draft is empty, so the button is shown for the locked recording and not for text.
    EXPECT_TRUE(composer.sendShown()); // "locked-send" over the record button
    EXPECT_EQ(composer.button("send")->property("slotKey").toString(), QStringLiteral("locked-send"));
    // The same button now runs the stored recording action, then the notifier drops its flags and
    // duration.
    composer.pressSend();
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(notifier.state().isRecording);
    EXPECT_FALSE(notifier.state().isLocked);
    EXPECT_EQ(notifier.state().recordingDuration, 0ms);
    // The actions stay until the next lock replaces them.
    ASSERT_TRUE(notifier.state().cancelRecordingCallback);
    // Works after the recording has ended because the send left the stored actions in place.
    notifier.cancelRecording();
    EXPECT_EQ(cancels, 1);

    notifier.startRecording();
    notifier.lockRecording();
    notifier.stopRecording();
    notifier.startRecording();
    EXPECT_FALSE(notifier.state().isLocked); // a new recording starts unlocked
}

namespace {

// Keeps count of the holds it hands out that are still alive.
class CountingWakeLock : public yorv::platform::WakeLock {
public:
    struct CountedHold : Hold {
        // The parameter has been moved from and hides the member, so the count must be reached
        // through this->alive.
        explicit CountedHold(std::shared_ptr<int> alive) : alive(std::move(alive)) { ++*this->alive; }
        ~CountedHold() override { --*alive; }
        std::shared_ptr<int> alive;
    };
    // Grants each request, so the refusal callback goes unused.
    std::unique_ptr<Hold> keepScreenOn(const QString& why, Refused) override
    {
        reasons << why;
        return std::make_unique<CountedHold>(alive);
    }
    // Shared with the holds, so a hold that outlives the lock still has a counter to lower.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    QStringList reasons;
};

} // namespace

// The screen stays on while a recording runs, and every way out of it lets
// the screen go: a stop, a send, a cancel, the holder's end. Without a wake
// lock on the desktop the recording runs all the same.
TEST(ComposerTest, TheScreenStaysOnOnlyWhileARecordingRuns)
{
    const auto wakeLock = std::make_shared<CountingWakeLock>();
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::WakeLock>(wakeLock);
    // Each ending is a function, so the same checks run for all four.
    const QList<std::pair<const char*, std::function<void(MessageInputNotifier&)>>> endings{
        {"stop", [](MessageInputNotifier& n) { n.stopRecording(); }},
        {"send", [](MessageInputNotifier& n) { n.sendRecording(); }},
        {"cancel", [](MessageInputNotifier& n) { n.cancelRecording(); }},
        {"dispose", [](MessageInputNotifier& n) { n.dispose(); }},
    };
    for (const auto& [name, end] : endings) {
        MessageInputNotifier notifier;
        notifier.startRecording();
        notifier.startRecording(); // one hold however often it is told
        EXPECT_EQ(*wakeLock->alive, 1) << name;
        EXPECT_TRUE(notifier.keepsScreenOn()) << name;
        end(notifier);
        // The notifier is still alive here, so the ending itself must have released the hold, not
        // the destructor.
        EXPECT_EQ(*wakeLock->alive, 0) << name;
    }
    {
        // No ending is called, which leaves the release to the destructor alone.
        MessageInputNotifier gone;
        gone.startRecording();
    }
    EXPECT_EQ(*wakeLock->alive, 0) << "the holder's end";
    EXPECT_EQ(wakeLock->reasons.value(0), QStringLiteral("Recording a voice message"));

    // The registry is one instance for the whole process. Removing the lock keeps it from later
    // tests and sets up the case without one.
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::WakeLock>();
    MessageInputNotifier without;
    without.startRecording();
    EXPECT_TRUE(without.state().isRecording);
    EXPECT_FALSE(without.keepsScreenOn());
}

TEST(ComposerTest, LockedDurationKeepsTheHeldRecordingsForm)
{
    // Parts of a second are cut off (3400ms gives 0:03), and minutes run on past an hour (125min
    // gives 125:00).
    const struct {
        std::chrono::milliseconds duration;
        const char* text;
    } cases[] = {{0s, "0:00"}, {3400ms, "0:03"}, {65s, "1:05"}, {599s, "9:59"}, {125min, "125:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(MessageInput::_formatDuration(c.duration), QString::fromUtf8(c.text)) << c.text;
        EXPECT_EQ(MessageInput::_formatDuration(c.duration), VoiceRecordButton::_formatDuration(c.duration));
    }
}

TEST(ChatStateHoldersTest, ScrollRecordsOnlyLineCrossingsAndLargeMoves)
{
    auto scroll = watchChatScroll(ProviderScope::root());
    EXPECT_TRUE(ProviderMemoryManager::instance().isRegistered(QStringLiteral("chat_scroll")));
    scroll->scrollToBottom(true); // no list yet: nothing happens
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 5000);
    bar.setValue(5000); // the newest message
    scroll->controller().attach(&bar);
    int changes = 0;
    QObject::connect(scroll.get(), &StateHolder::changed, [&] { ++changes; });

    // Turns a distance from the newest message into a bar value: offset(99) sets 4901.
    const auto offset = [&](int pixels) { bar.setValue(5000 - pixels); };
    offset(99);
    EXPECT_TRUE(scroll->state().isAtBottom);
    EXPECT_EQ(changes, 0);
    // The bottom zone ends just before 100 pixels, so this step crosses the line and is the first
    // recorded change.
    offset(100);
    EXPECT_FALSE(scroll->state().isAtBottom);
    offset(600);
    EXPECT_DOUBLE_EQ(scroll->state().scrollPosition, 600.0);
    EXPECT_DOUBLE_EQ(scroll->state().maxScrollExtent, 5000.0);
    // Only 450 away from the recorded 600, so the state stays put; 1101 is 501 away and is
    // recorded. With the steps to 100 and 600 that makes three changes.
    offset(1050);
    EXPECT_DOUBLE_EQ(scroll->state().scrollPosition, 600.0);
    offset(1101);
    EXPECT_DOUBLE_EQ(scroll->state().scrollPosition, 1101.0);
    EXPECT_EQ(changes, 3);

    // With false the bar is there as soon as the call returns; with true the test has to wait for
    // it to arrive.
    scroll->scrollToBottom(false);
    EXPECT_EQ(bar.value(), 5000);
    offset(2000);
    scroll->scrollToBottom(true);
    ASSERT_TRUE(waitUntil([&] { return bar.value() == 5000; }));
    EXPECT_TRUE(scroll->state().isAtBottom);

    // The holder leaves the memory manager some time after its release, hence the wait.
    scroll.reset();
    ASSERT_TRUE(waitUntil([] { return !ProviderMemoryManager::instance().isRegistered(QStringLiteral("chat_scroll")); }));
}

TEST(ChatStateHoldersTest, FloatingHeaderIgnoresRepeats)
{
    auto ui = watchChatUI(ProviderScope::root());
    int changes = 0;
    QObject::connect(ui.get(), &StateHolder::changed, [&] { ++changes; });
    // The second call passes the same values, so changed fires once for the pair.
    ui->updateFloatingHeaderDirect(true, QStringLiteral("Today"));
    ui->updateFloatingHeaderDirect(true, QStringLiteral("Today"));
    EXPECT_EQ(changes, 1);
    ui->updateFloatingHeaderDirect(false, QString());
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(ui->state().showFloatingHeader);
}

} // namespace
