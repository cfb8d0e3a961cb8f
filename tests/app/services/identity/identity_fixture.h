/*
 * Gives each test its own temporary folder, points the application's folder lookup at it, and
 * registers a new in-memory secure storage and file-backed preferences with the process-wide
 * registry. Code under test finds both through the registry, while a test uses the members to
 * plant or inspect raw values in the same objects. Registry and folder override outlive the
 * fixture object, so teardown has to undo them.
 */
#pragma once

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace yorv::test {

// Fresh secure storage, preferences and documents folder for each test.
class IdentityFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::AppFolders::setOverride(dir.path());
        storage = std::make_shared<plugins::InMemorySecureStorage>();
        preferences = std::make_shared<plugins::JsonPreferences>(dir.filePath(QStringLiteral("prefs.json")));
        platform::PlatformRegistry::instance().provide<platform::SecureStorage>(storage);
        platform::PlatformRegistry::instance().provide<platform::Preferences>(preferences);
    }
    void TearDown() override
    {
        // A test may have removed the storage itself, so this can be the second removal.
        platform::PlatformRegistry::instance().remove<platform::SecureStorage>();
        platform::PlatformRegistry::instance().remove<platform::Preferences>();
        platform::AppFolders::setOverride(QString());
    }

    // An unsigned token of the JWT shape with the given expiry.
    static QString tokenExpiringIn(qint64 seconds)
    {
        const QJsonObject payload{{QStringLiteral("sub"), QStringLiteral("u1")},
                                  {QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + seconds}};
        // A negative argument gives an expiry in the past: -600 means ten minutes ago.
        return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.")
               + QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64(
                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
               + QStringLiteral(".c2ln");
    }

    QTemporaryDir dir;
    std::shared_ptr<plugins::InMemorySecureStorage> storage;
    std::shared_ptr<plugins::JsonPreferences> preferences;
};

} // namespace yorv::test
