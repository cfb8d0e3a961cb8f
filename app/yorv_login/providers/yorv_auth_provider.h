#pragma once

#include "yorv_login/core/yorv_auth_service.h"

#include <QObject>

#include <memory>

// The account state the screens watch: the signed-in user, a loading flag,
// the last error and whether someone is signed in. changed() is the notice.
class YorvAuthProvider : public QObject {
    Q_OBJECT

public:
    // Starts reading the current session at once.
    explicit YorvAuthProvider(std::shared_ptr<YorvAuthService> service, QObject* parent = nullptr);

    const std::optional<AuthUser>& currentUser() const { return m_currentUser; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& error() const { return m_error; }
    bool isAuthenticated() const { return m_isAuthenticated; }
    YorvAuthService& service() const { return *m_service; }

    QCoro::Task<bool> signInWithUsername(QString username, QString password);
    QCoro::Task<bool> registerWithUsername(QString username, QString password);
    QCoro::Task<void> signOut();
    void clearError();

    // The process-wide provider over the process's backend client.
    static YorvAuthProvider& instance();

signals:
    void changed();

private:
    void initialize();
    void followClientEvents();
    void setLoading(bool loading);
    QCoro::Task<bool> runAccountOperation(bool registration, QString username, QString password);

    std::shared_ptr<YorvAuthService> m_service;
    std::optional<AuthUser> m_currentUser;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    bool m_isAuthenticated = false;
};

// Derived reads of the process-wide provider.
std::optional<AuthUser> currentUserProvider();
bool isAuthenticatedProvider();
std::optional<QString> authErrorProvider();
bool authLoadingProvider();
