#pragma once

// Steps a user takes through the real program's window, shared by the
// process tests. Each asserts as it goes: call inside ASSERT_NO_FATAL_FAILURE
// or from a fixture step that is.
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yorv::test {

// The index of the first row holding the text, or -1.
inline int rowIndexWith(const QStringList& rows, const QString& text)
{
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].contains(text))
            return i;
    return -1;
}

// The first row holding the text, or empty.
inline QString rowWith(const QStringList& rows, const QString& text)
{
    const int index = rowIndexWith(rows, text);
    return index < 0 ? QString() : rows[index];
}

inline bool anyRowContains(const QStringList& rows, const QString& text) { return rowIndexWith(rows, text) >= 0; }

// Seconds of an "m:ss" time, or -1 when the text is not one.
inline int secondsOf(const QString& minutesAndSeconds)
{
    const QStringList parts = minutesAndSeconds.trimmed().split(QLatin1Char(':'));
    bool minutesOk = false;
    bool secondsOk = false;
    const int minutes = parts.size() == 2 ? parts[0].toInt(&minutesOk) : 0;
    const int seconds = parts.size() == 2 ? parts[1].toInt(&secondsOk) : 0;
    return minutesOk && secondsOk && parts[1].size() == 2 ? minutes * 60 + seconds : -1;
}

// Holds the record button until the recording strip shows at least the
// length ("m:ss"), then lets go. A busy machine may answer the look late, so
// the note may come out a little longer; the strip's time is never waited
// for as one moment it passes.
inline void recordNoteThroughWindow(MessengerProcess& messenger, const QString& atLeast, const QString& screenshot = {})
{
    const QString record = QStringLiteral("Record voice message");
    ASSERT_TRUE(messenger.waitForControl(record));
    ASSERT_TRUE(messenger.pointer(record, QStringLiteral("press")));
    const int least = secondsOf(atLeast);
    ASSERT_GT(least, 0) << atLeast.toStdString();
    QString shown;
    ASSERT_TRUE(waitUntil([&] {
        shown = messenger.text(QStringLiteral("voiceRecordingTime"));
        return secondsOf(shown) >= least;
    }, std::chrono::seconds(30))) << shown.toStdString() << messenger.output().right(3000).toStdString();
    if (!screenshot.isEmpty())
        messenger.grab(screenshot);
    ASSERT_TRUE(messenger.pointer(record, QStringLiteral("release")));
}

// The "m:ss" length a voice row shows ("Voice message, 0:03, ..."), or empty.
inline QString voiceLengthOf(const QString& row)
{
    static const QString kPrefix = QStringLiteral("Voice message, ");
    const qsizetype at = row.indexOf(kPrefix);
    if (at < 0)
        return {};
    const QString rest = row.mid(at + kPrefix.size());
    const QString length = rest.section(QLatin1Char(','), 0, 0).trimmed();
    return secondsOf(length) >= 0 ? length : QString();
}

// The indices of the voice rows, in the list's order.
inline QList<int> voiceRowIndices(const QStringList& rows)
{
    QList<int> out;
    for (int i = 0; i < rows.size(); ++i)
        if (!voiceLengthOf(rows[i]).isEmpty())
            out.append(i);
    return out;
}

inline const QString kWindowPassword = QStringLiteral("Str0ng!Passw0rd#");

// Registers through the screens (the form, the drawn code, the keys), up to
// the profile step; `picture` (a file path) is chosen there when given.
inline void onboardThroughWindow(MessengerProcess& messenger, const QString& username, const QString& picture = {})
{
    ASSERT_TRUE(messenger.click(QStringLiteral("Don't have an account? Create Account")));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Create Account")));
    ASSERT_TRUE(messenger.type(QStringLiteral("Username"), username));
    ASSERT_TRUE(messenger.type(QStringLiteral("Password"), kWindowPassword));
    ASSERT_TRUE(messenger.click(QStringLiteral("Create Account")));

    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Enter Code"))) << messenger.output().toStdString();
    const QString code = messenger.property(QStringLiteral("Verification"), QStringLiteral("currentCodeForTesting"));
    ASSERT_FALSE(code.isEmpty());
    ASSERT_TRUE(messenger.type(QStringLiteral("Enter Code"), code));
    ASSERT_TRUE(messenger.click(QStringLiteral("Verify")));

    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Key setup"))) << messenger.visibleNames().join(", ").toStdString();
    if (messenger.waitForControl(QStringLiteral("Generate Encryption Keys"), std::chrono::seconds(2))) {
        ASSERT_TRUE(messenger.click(QStringLiteral("Generate Encryption Keys")));
    }
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Continue"))) << messenger.output().toStdString();
    ASSERT_TRUE(messenger.click(QStringLiteral("Continue")));

    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Profile setup"))) << messenger.output().toStdString();
    if (!picture.isEmpty()) {
        ASSERT_TRUE(messenger.click(QStringLiteral("image_picker")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("choose_from_gallery_entry")));
        ASSERT_TRUE(messenger.click(QStringLiteral("choose_from_gallery_entry")))
            << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("fileNameEdit"))) << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.type(QStringLiteral("fileNameEdit"), picture));
        ASSERT_TRUE(messenger.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return")));
        ASSERT_TRUE(waitUntil([&] { return !messenger.waitForControl(QStringLiteral("fileNameEdit"), std::chrono::milliseconds(1)); }));
        // The picker has read and fitted the picture.
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Looking good! 👍"))) << messenger.output().toStdString();
    }
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Next")));
    ASSERT_TRUE(messenger.click(QStringLiteral("Next")));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
        << messenger.visibleNames().join(", ").toStdString();
}

// Opens the conversation with a user found through the user search.
inline void openConversationThroughWindow(MessengerProcess& messenger, const QString& username)
{
    ASSERT_TRUE(messenger.click(QStringLiteral("New chat")));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Search users")));
    ASSERT_TRUE(messenger.type(QStringLiteral("Search users"), username));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(messenger.rows(QStringLiteral("Users found")), username); }));
    ASSERT_TRUE(messenger.activateRow(QStringLiteral("Users found"), 0));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Message")));
}

// Opens the conversation with the contact from the conversation list. A row
// whose participant is still being read shows "Loading..." and takes no
// click, so the click waits until the row names the contact.
inline void openListedConversationThroughWindow(MessengerProcess& messenger, const QString& contact,
                                                std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    int row = -1;
    ASSERT_TRUE(waitUntil([&] { return (row = rowIndexWith(messenger.rows(QStringLiteral("Conversations")), contact)) >= 0; },
                          deadline))
        << messenger.rows(QStringLiteral("Conversations")).join(" | ").toStdString();
    ASSERT_TRUE(messenger.activateRow(QStringLiteral("Conversations"), row));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Messages"))) << messenger.visibleNames().join(", ").toStdString();
}

// Opens the conversation with the user and sends the first message, which
// creates it; the conversation stays on screen.
inline void startConversationThroughWindow(MessengerProcess& messenger, const QString& username, const QString& text)
{
    ASSERT_NO_FATAL_FAILURE(openConversationThroughWindow(messenger, username));
    ASSERT_TRUE(messenger.type(QStringLiteral("Message"), text));
    ASSERT_TRUE(messenger.click(QStringLiteral("Send message")));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(messenger.rows(QStringLiteral("Messages")), QStringLiteral(", sent")); },
                          std::chrono::seconds(30)))
        << messenger.rows(QStringLiteral("Messages")).join(" | ").toStdString();
}

} // namespace yorv::test
