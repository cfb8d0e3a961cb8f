#pragma once

#include "database/app_database.h"
#include "providers/provider_scope.h"
#include "screens/chat/chat_screen.h"
#include "services/messaging/message_service.h"
#include "services/store/database_service.h"
#include "tests/support/local_backend_process.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace yorv::test {

// The local backend with two accounts that both have keys: the peer, and
// "me", signed in through the process's account provider. Each test gets a
// fresh local store with its own message service in the root scope.
class ChatScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A screen shown in a window of its own size.
    std::unique_ptr<ChatScreen> open(ChatScreen::Arguments arguments);
    void close(std::unique_ptr<ChatScreen>& screen);
    // The local direct conversation with the peer, made through the store.
    QString directChat();
    // Types into the composer's draft and presses its send button.
    void typeAndSend(ChatScreen& screen, const QString& text);
    QString draftOf(const ChatScreen& screen) const;
    // The backend rows of "messages" in the conversation, as "me" sees them.
    QJsonArray backendMessages(const QString& conversationId);
    QList<Message> storedMessages(const QString& conversationId);

    static QString meId();
    static QString peerId();
    static QString peerName();

    std::unique_ptr<AppDatabase> database;
    std::unique_ptr<DatabaseService> service;
    std::shared_ptr<MessageService> engine;
    // While false the engine reports no signed-in user, so its sends fail.
    std::shared_ptr<std::atomic<bool>> engineSignedIn = std::make_shared<std::atomic<bool>>(true);
    bool skipCurrentUser = false; // a store whose signed-in user is unknown
    // Where the store's file goes; empty: a temporary folder of the test.
    QString storeFolder;

private:
    QTemporaryDir m_dir;
};

} // namespace yorv::test
