#pragma once

#include "providers/provider_scope.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

class DatabaseService;

// Prepares the local store for the user who has just signed in: nothing
// changes when that user is already the current one; otherwise the store is
// emptied (the side tables stay) and the new user is marked current.
class DatabaseInitializer {
public:
    DatabaseInitializer() = delete;

    // The backend's time of the process client's current sign-in, if it has one.
    static std::optional<QDateTime> backendSignInTime();

    // signedInAt: when the account signed in, by the backend's clock (the
    // process client's session when not given); an account new to the store
    // gets its messages from then on.
    static QCoro::Task<void> initializeWithUser(QString displayName, std::optional<QString> email,
                                                ProviderRef ref, QString userId, QString username,
                                                std::optional<QDateTime> signedInAt = std::nullopt);

    // The user the store was last prepared for in this process, if any.
    static std::optional<QString> initializedUserId();
    // Completes once the store has been prepared for that user; the user
    // services wait for it so a reset never deletes what they stored.
    static QCoro::Task<void> whenInitialized(QString userId);

    // The service it works on; DatabaseService::instance() unless set.
    static void setDatabaseService(DatabaseService* service);
};

// Announces each completed initialisation.
class DatabaseInitializerEvents : public QObject {
    Q_OBJECT

public:
    static DatabaseInitializerEvents& instance();

signals:
    void initialized(const QString& userId);

private:
    DatabaseInitializerEvents() = default;
};
