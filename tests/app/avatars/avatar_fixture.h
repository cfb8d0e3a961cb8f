#pragma once

#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_download.h"
#include "services/avatars/avatar_service.h"
#include "services/identity/profile_service.h"
#include "widgets/avatar/avatar_pictures.h"

#include "tests/app/screens_onboarding/onboarding_fixture.h"

#include "backend/auth/session_store.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>

namespace avatar_test {

using namespace onboarding_test;

// The local backend (logging its requests), a signed-in account and an
// empty avatar cache in the test's own folder.
class AvatarTest : public OnboardingTest {
protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        AvatarCacheService::instance()->resetForTesting();
        AvatarPictures::instance().clearDecoded();
        m_backend.setLogRequests(true);
        ASSERT_NO_FATAL_FAILURE(startBackend(backendArguments));
    }

    // Set before SetUp: the backend's own arguments.
    QStringList backendArguments;

    void TearDown() override
    {
        AvatarPictures::instance().clearDecoded();
        AvatarCacheService::instance()->resetForTesting();
        OnboardingTest::TearDown();
    }

    // A new signed-in account with its profile row, as sign-in leaves it.
    QString registerUser(const QString& username)
    {
        const QString id = OnboardingTest::registerUser(username);
        EXPECT_TRUE(runTask(ProfileService().ensureCurrentUserProfile()));
        return id;
    }

    static QString newName() { return QStringLiteral("av") + QString::number(QDateTime::currentMSecsSinceEpoch() % 100000000); }

    // Public downloads of the user's pictures so far.
    int pictureFetches(const QString& userId)
    {
        return m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/public/avatars/") + userId);
    }

    // Profile reads of avatar addresses so far.
    int profileReads() { return m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/profiles")); }

    // Another device of the account: a client of its own, signed in.
    std::unique_ptr<SupabaseClient> signedInElsewhere(const QString& username)
    {
        auto options = SupabaseClient::instance().options();
        options.sessionStore = std::make_shared<yorv::backend::InMemorySessionStore>();
        auto other = std::make_unique<SupabaseClient>(options);
        const auto session = runTask(other->auth().signInWithPassword(username + QStringLiteral("@yorv.chat"),
                                                                      QStringLiteral("secret12")));
        EXPECT_TRUE(session.ok()) << session.error().toString().toStdString();
        return other;
    }

    // A conversation of the signed-in user with the peer: they are contacts.
    QString createConversationWith(const QString& me, const QString& peer)
    {
        const QString id = yorv::test::createDirectConversation(SupabaseClient::instance(), me, peer);
        EXPECT_FALSE(id.isEmpty());
        return id;
    }

    QString profileAvatarUrl(const QString& userId)
    {
        const auto rows = runTask(SupabaseClient::instance()
                                      .from(QStringLiteral("profiles"))
                                      .select(QStringLiteral("avatar_url"))
                                      .eq(QStringLiteral("id"), userId)
                                      .maybeSingle()
                                      .execute());
        return rows.ok() ? rows->object().value(QStringLiteral("avatar_url")).toString() : QString();
    }

    QString upload(const QString& userId, const QString& file)
    {
        AvatarService service;
        return runTask(service.uploadAndSetAvatar(file, userId)).value_or(QString());
    }

    // Another device: its own empty cache folder and no cache entries.
    void forgetLocalCopies()
    {
        auto cache = AvatarCacheService::instance();
        if (const auto dir = cache->cacheDirectory())
            QDir(*dir).removeRecursively();
        m_preferences->remove(AvatarCacheService::kMetadataKey);
        m_preferences->remove(AvatarCacheService::kUrlsKey);
        cache->resetForTesting();
        AvatarPictures::instance().clearDecoded();
    }

    static QByteArray bytesOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QJsonObject entry(const QString& key)
    {
        return QJsonDocument::fromJson(m_preferences->getString(key).value_or(QString()).toUtf8()).object();
    }
};

} // namespace avatar_test
