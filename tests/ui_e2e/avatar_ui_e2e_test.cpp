#include "tests/ui_e2e/messenger_ui_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace messenger_ui_test;

constexpr std::chrono::seconds kBroadcastDeadline{20};
// The short notices at the bottom of a window.
const QString kNotice = QStringLiteral("message_bar");

QString writePicture(const QTemporaryDir& dir, const QString& name, const QColor& colour)
{
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(colour);
    const QString path = dir.filePath(name);
    picture.save(path);
    return path;
}

class AvatarUiTest : public MessengerUiTest {
protected:
    void SetUp() override
    {
        m_backend.setLogRequests(true);
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    }

    // The address of the picture the place last drew for the user; empty for
    // the letter circle or nothing drawn.
    static QString shownAvatar(MessengerProcess& messenger, const QString& place, const QString& userId)
    {
        const QJsonObject answer = messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}});
        return answer.value(QStringLiteral("places")).toObject().value(place).toObject().value(userId).toString();
    }

    // Any user's picture drawn at the place (the own id is not known here).
    static QString anyShownAvatar(MessengerProcess& messenger, const QString& place)
    {
        const QJsonObject answer = messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}});
        const QJsonObject users = answer.value(QStringLiteral("places")).toObject().value(place).toObject();
        for (auto it = users.begin(); it != users.end(); ++it)
            if (!it.value().toString().isEmpty())
                return it.value().toString();
        return {};
    }

    // The user id inside a public avatar address (".../avatars/<id>/avatar_<ms>.jpg").
    static QString ownerOf(const QString& address)
    {
        const QStringList parts = address.split(QLatin1Char('/'));
        const qsizetype bucket = parts.lastIndexOf(QStringLiteral("avatars"));
        return bucket >= 0 && bucket + 1 < parts.size() ? parts.at(bucket + 1) : QString();
    }

    static QString objectPath(const QString& address)
    {
        return address.mid(address.indexOf(QStringLiteral("/storage/v1/")));
    }

    // Picks the file in profile editing and saves; the editor closes.
    void changePicture(MessengerProcess& messenger, const QString& file, const QString& screenshot = {})
    {
        ASSERT_TRUE(messenger.trigger(QStringLiteral("Settings")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Edit profile")));
        ASSERT_TRUE(messenger.click(QStringLiteral("Edit profile")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Profile photo"))) << messenger.visibleNames().join(", ").toStdString();
        // The names are shown and cannot be changed.
        EXPECT_EQ(messenger.property(QStringLiteral("Display Name"), QStringLiteral("readOnly")), QStringLiteral("true"));
        EXPECT_EQ(messenger.property(QStringLiteral("Username"), QStringLiteral("readOnly")), QStringLiteral("true"));
        if (!screenshot.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] {
                return messenger.property(QStringLiteral("profile_edit_avatar"), QStringLiteral("showingPicture"))
                       == QLatin1String("true");
            }));
            ASSERT_TRUE(messenger.grab(artifactsDir() + QStringLiteral("/process_profile_edit_") + screenshot + QStringLiteral(".png"),
                                       QStringLiteral("Profile photo")));
        }
        ASSERT_TRUE(messenger.click(QStringLiteral("Profile photo")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("choose_from_gallery_entry")));
        ASSERT_TRUE(messenger.click(QStringLiteral("choose_from_gallery_entry")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("fileNameEdit"))) << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.type(QStringLiteral("fileNameEdit"), file));
        // Return again while the dialog stays (its completer may take the first).
        ASSERT_TRUE(waitUntil([&] {
            if (!messenger.waitForControl(QStringLiteral("fileNameEdit"), std::chrono::milliseconds(1)))
                return true;
            messenger.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return"));
            return false;
        }));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Save"))) << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.click(QStringLiteral("Save")));
        ASSERT_TRUE(waitUntil([&] { return !messenger.waitForControl(QStringLiteral("Profile photo"), std::chrono::milliseconds(1)); },
                              std::chrono::seconds(30)))
            << messenger.output().toStdString();
        ASSERT_NO_FATAL_FAILURE(closeSettings(messenger));
    }

    // The place drew the user's letter circle (the user is drawn there, with
    // no picture).
    static bool showsLetter(MessengerProcess& messenger, const QString& place, const QString& userId)
    {
        const QJsonObject answer = messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}});
        const QJsonObject users = answer.value(QStringLiteral("places")).toObject().value(place).toObject();
        return users.contains(userId) && users.value(userId).toString().isEmpty();
    }

    // Removes the photo in profile editing: the sheet, the question, then at
    // once the green message and the letter; the editor stays until closed.
    void removePicture(MessengerProcess& messenger, const QString& screenshot = {})
    {
        ASSERT_TRUE(messenger.trigger(QStringLiteral("Settings")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Edit profile")));
        ASSERT_TRUE(messenger.click(QStringLiteral("Edit profile")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Profile photo")));
        ASSERT_TRUE(waitUntil([&] {
            return messenger.property(QStringLiteral("profile_edit_avatar"), QStringLiteral("showingPicture"))
                   == QLatin1String("true");
        }));
        ASSERT_TRUE(messenger.click(QStringLiteral("Profile photo")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("remove_photo_entry")))
            << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.click(QStringLiteral("remove_photo_entry")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Are you sure you want to remove your profile photo?")));
        // The notice shows for 4 s, less than a busy machine may take to
        // answer a look: it is read from what the window showed.
        const qsizetype noticesBefore = messenger.shown(kNotice).size();
        ASSERT_TRUE(messenger.click(QStringLiteral("remove_photo_dialog_yes")));
        ASSERT_TRUE(waitUntil([&] { return messenger.shown(kNotice).size() > noticesBefore; }))
            << messenger.output().toStdString();
        EXPECT_EQ(messenger.shown(kNotice).mid(noticesBefore), QStringList{QStringLiteral("Profile photo removed successfully")});
        // From the moment the editor no longer reports a picture, its circle
        // draws none either: the removed one is not kept while it looks again.
        QString drawnAfterRemoval;
        ASSERT_TRUE(waitUntil([&] {
            if (messenger.property(QStringLiteral("profile_edit_avatar"), QStringLiteral("showingPicture"))
                != QLatin1String("false"))
                return false;
            drawnAfterRemoval = messenger.property(QStringLiteral("profile_edit_avatar"), QStringLiteral("shownAvatarUrl"));
            return true;
        }));
        EXPECT_TRUE(drawnAfterRemoval.isEmpty()) << drawnAfterRemoval.toStdString();
        // Then the letter circle.
        ASSERT_TRUE(waitUntil([&] { return drawsOnlyLetters(messenger, QStringLiteral("profile_edit")); }))
            << QJsonDocument(messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}})).toJson().toStdString();
        if (!screenshot.isEmpty())
            messenger.grab(artifactsDir() + QStringLiteral("/process_profile_removed_") + screenshot + QStringLiteral(".png"),
                           QStringLiteral("Profile photo"));
        ASSERT_TRUE(messenger.click(QStringLiteral("Close")));
        ASSERT_TRUE(waitUntil([&] { return !messenger.waitForControl(QStringLiteral("Profile photo"), std::chrono::milliseconds(1)); }));
        ASSERT_NO_FATAL_FAILURE(closeSettings(messenger));
    }

    // The place drew someone, and only letter circles.
    static bool drawsOnlyLetters(MessengerProcess& messenger, const QString& place)
    {
        const QJsonObject answer = messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}});
        const QJsonObject users = answer.value(QStringLiteral("places")).toObject().value(place).toObject();
        return !users.isEmpty() && anyShownAvatar(messenger, place).isEmpty();
    }

    // Alice writes to Bob: they are contacts from now on.
    void writeTo(MessengerProcess& alice, MessengerProcess& bob, const QString& bobName)
    {
        ASSERT_NO_FATAL_FAILURE(yorv::test::openConversationThroughWindow(alice, bobName));
        ASSERT_TRUE(alice.type(QStringLiteral("Message"), QStringLiteral("Hello Bob")));
        ASSERT_TRUE(alice.waitForText(QStringLiteral("Message"), QStringLiteral("Hello Bob")));
        ASSERT_TRUE(alice.click(QStringLiteral("Send message")));
        ASSERT_TRUE(waitUntil([&] { return anyRowContains(bob.rows(QStringLiteral("Conversations")), QStringLiteral("Hello Bob")); },
                              std::chrono::seconds(60)));
    }

    // The first picture the place shows (waited for), and whose it is.
    void firstPicture(MessengerProcess& messenger, const QString& place, QString& picture, QString& owner)
    {
        ASSERT_TRUE(waitUntil([&] { return !(picture = anyShownAvatar(messenger, place)).isEmpty(); }, kBroadcastDeadline))
            << QJsonDocument(messenger.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}})).toJson().toStdString()
            << "\n" << messenger.output().toStdString();
        owner = ownerOf(picture);
        ASSERT_FALSE(owner.isEmpty()) << picture.toStdString();
    }

    void closeSettings(MessengerProcess& messenger)
    {
        if (messenger.waitForControl(QStringLiteral("Close"), std::chrono::seconds(2)))
            messenger.click(QStringLiteral("Close"));
        ASSERT_TRUE(waitUntil([&] { return !messenger.waitForControl(QStringLiteral("Sign Out"), std::chrono::milliseconds(1)); }));
    }
};

TEST_F(AvatarUiTest, AChangedPictureReachesTheContactAtOnceAndAfterARestart)
{
    QTemporaryDir pictures;
    const QString red = writePicture(pictures, QStringLiteral("red.png"), QColor(0xc6, 0x28, 0x28));
    const QString blue = writePicture(pictures, QStringLiteral("blue.png"), QColor(0x15, 0x65, 0xc0));
    const QString green = writePicture(pictures, QStringLiteral("green.png"), QColor(0x2e, 0x7d, 0x32));

    MessengerProcess alice;
    MessengerProcess bob;
    ASSERT_NO_FATAL_FAILURE(startMessenger(alice, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(startMessenger(bob, QStringLiteral("dark")));
    const QString aliceName = newUsername();
    const QString bobName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(alice, aliceName));
    ASSERT_NO_FATAL_FAILURE(onboard(bob, bobName));
    ASSERT_NO_FATAL_FAILURE(changePicture(alice, red));

    ASSERT_NO_FATAL_FAILURE(writeTo(alice, bob, bobName));

    // Bob's list shows the picture Alice had before they met.
    QString first;
    QString aliceId;
    ASSERT_NO_FATAL_FAILURE(firstPicture(bob, QStringLiteral("chat_list"), first, aliceId));

    // Alice picks a new photo; Bob's list and conversation title follow
    // without a restart.
    ASSERT_NO_FATAL_FAILURE(changePicture(alice, blue, QStringLiteral("light")));
    QString second;
    ASSERT_TRUE(waitUntil([&] {
        second = shownAvatar(bob, QStringLiteral("chat_list"), aliceId);
        return !second.isEmpty() && second != first;
    }, kBroadcastDeadline)) << bob.output().toStdString();
    EXPECT_EQ(ownerOf(second), aliceId);
    ASSERT_TRUE(bob.activateRow(QStringLiteral("Conversations"), 0));
    ASSERT_TRUE(waitUntil([&] { return shownAvatar(bob, QStringLiteral("chat_title"), aliceId) == second; }, kBroadcastDeadline));
    bob.grab(artifactsDir() + QStringLiteral("/process_avatar_list_dark.png"));
    alice.grab(artifactsDir() + QStringLiteral("/process_avatar_conversation_light.png"));

    // The settings card shows the own picture in both themes.
    ASSERT_TRUE(alice.trigger(QStringLiteral("Settings")));
    ASSERT_TRUE(waitUntil([&] { return shownAvatar(alice, QStringLiteral("settings"), aliceId) == second; }));
    // The dialogs themselves, not the window behind them.
    ASSERT_TRUE(alice.grab(artifactsDir() + QStringLiteral("/process_avatar_settings_light.png"), QStringLiteral("Edit profile")));
    ASSERT_NO_FATAL_FAILURE(closeSettings(alice));
    ASSERT_TRUE(bob.trigger(QStringLiteral("Settings")));
    ASSERT_TRUE(bob.waitForControl(QStringLiteral("Edit profile")));
    ASSERT_TRUE(bob.grab(artifactsDir() + QStringLiteral("/process_avatar_settings_dark.png"), QStringLiteral("Edit profile")));
    ASSERT_TRUE(bob.click(QStringLiteral("Edit profile")));
    ASSERT_TRUE(bob.waitForControl(QStringLiteral("Profile photo")));
    ASSERT_TRUE(bob.grab(artifactsDir() + QStringLiteral("/process_profile_edit_dark.png"), QStringLiteral("Profile photo")));

    // Bob is closed while Alice changes the picture again; the start-up sync
    // brings the newest one, and the copy he already had is not fetched again.
    bob.stop();
    const int secondFetches = m_backend.requestCount(QStringLiteral("GET"), objectPath(second));
    ASSERT_NO_FATAL_FAILURE(changePicture(alice, green));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey(), QStringLiteral("dark"))) << bob.errorText().toStdString();
    ASSERT_TRUE(bob.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
        << bob.visibleNames().join(", ").toStdString();
    QString third;
    ASSERT_TRUE(waitUntil([&] {
        third = shownAvatar(bob, QStringLiteral("chat_list"), aliceId);
        return !third.isEmpty() && third != second && third != first;
    }, kBroadcastDeadline)) << third.toStdString() << " / " << second.toStdString() << "\nAlice:\n"
                            << alice.output().split(QLatin1Char('\n')).filter(QStringLiteral("avatar")).join(QLatin1Char('\n')).toStdString()
                            << "\nBob:\n"
                            << bob.output().split(QLatin1Char('\n')).filter(QStringLiteral("vatar")).join(QLatin1Char('\n')).toStdString();
    EXPECT_GE(m_backend.requestCount(QStringLiteral("GET"), objectPath(third)), 1);
    EXPECT_EQ(m_backend.requestCount(QStringLiteral("GET"), objectPath(second)), secondFetches);
    bob.grab(artifactsDir() + QStringLiteral("/process_avatar_list_after_restart_dark.png"));
    alice.grab(artifactsDir() + QStringLiteral("/process_avatar_list_light.png"));
}

TEST_F(AvatarUiTest, ARemovedPictureLeavesTheContactAtOnceAndAfterARestart)
{
    QTemporaryDir pictures;
    const QString red = writePicture(pictures, QStringLiteral("red.png"), QColor(0xc6, 0x28, 0x28));
    const QString blue = writePicture(pictures, QStringLiteral("blue.png"), QColor(0x15, 0x65, 0xc0));

    MessengerProcess alice;
    MessengerProcess bob;
    ASSERT_NO_FATAL_FAILURE(startMessenger(alice, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(startMessenger(bob, QStringLiteral("dark")));
    const QString aliceName = newUsername();
    const QString bobName = newUsername();
    // Alice's picture is chosen while she registers.
    ASSERT_NO_FATAL_FAILURE(onboard(alice, aliceName, red));
    ASSERT_NO_FATAL_FAILURE(onboard(bob, bobName));
    ASSERT_NO_FATAL_FAILURE(writeTo(alice, bob, bobName));

    // Bob has the conversation open, with Alice's picture in its title and
    // in the list beside it.
    QString picture;
    QString aliceId;
    ASSERT_NO_FATAL_FAILURE(firstPicture(bob, QStringLiteral("chat_list"), picture, aliceId));
    ASSERT_TRUE(bob.activateRow(QStringLiteral("Conversations"), 0));
    ASSERT_TRUE(waitUntil([&] { return shownAvatar(bob, QStringLiteral("chat_title"), aliceId) == picture; }, kBroadcastDeadline));

    // Alice removes it: Bob's title and list show her letter again, live.
    ASSERT_NO_FATAL_FAILURE(removePicture(alice, QStringLiteral("light")));
    ASSERT_TRUE(waitUntil([&] {
        return showsLetter(bob, QStringLiteral("chat_title"), aliceId) && showsLetter(bob, QStringLiteral("chat_list"), aliceId);
    }, kBroadcastDeadline)) << QJsonDocument(bob.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}})).toJson().toStdString()
                            << "\nBob:\n"
                            << bob.output().split(QLatin1Char('\n')).filter(QStringLiteral("vatar")).join(QLatin1Char('\n')).toStdString();
    bob.grab(artifactsDir() + QStringLiteral("/process_avatar_removed_conversation_dark.png"));

    // A new picture reaches Bob; then Alice removes it while Bob is closed,
    // and his next start shows the letter.
    ASSERT_NO_FATAL_FAILURE(changePicture(alice, blue));
    QString second;
    ASSERT_TRUE(waitUntil([&] {
        second = shownAvatar(bob, QStringLiteral("chat_title"), aliceId);
        return !second.isEmpty() && second != picture;
    }, kBroadcastDeadline)) << bob.output().toStdString();
    bob.stop();
    ASSERT_NO_FATAL_FAILURE(removePicture(alice));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey(), QStringLiteral("dark"))) << bob.errorText().toStdString();
    ASSERT_TRUE(bob.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
        << bob.visibleNames().join(", ").toStdString();
    ASSERT_TRUE(waitUntil([&] { return showsLetter(bob, QStringLiteral("chat_list"), aliceId); }, kBroadcastDeadline))
        << QJsonDocument(bob.command(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("avatars")}})).toJson().toStdString()
        << "\nBob:\n"
        << bob.output().split(QLatin1Char('\n')).filter(QStringLiteral("vatar")).join(QLatin1Char('\n')).toStdString();
    bob.grab(artifactsDir() + QStringLiteral("/process_avatar_removed_after_restart_dark.png"));
}

} // namespace
