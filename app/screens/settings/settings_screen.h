#pragma once

#include "screens/home/home_icons.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ModalSheet;
class QDialog;
class SettingsTile;
class QLabel;
class QPushButton;
class QVBoxLayout;
class AppBar;
class QHBoxLayout;
class UserAvatarConsumer;
class YorvAuthProvider;

// The signed-in user's card and the entries Theme, About and Sign Out.
// Holds no state of its own: it redraws from the account and the theme mode.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    using ScreenMaker = std::function<std::unique_ptr<QWidget>()>;

    // Null: the process-wide account state.
    explicit SettingsScreen(QWidget* parent = nullptr, YorvAuthProvider* auth = nullptr);
    ~SettingsScreen() override;

    // The entries' column is never wider than this, centred on a wider
    // window; the Sign Out button never wider than its own bound.
    static constexpr int kContentMaxWidth = 680;
    static constexpr int kSignOutMaxWidth = 320;
    // The one left edge of the title, the card, the section titles and the
    // entries' icons: this far into the column.
    static constexpr int kEdge = 16;

    // Profile editing opens from the card and its edit button once a maker
    // is installed; until then both do nothing.
    static void setProfileEditMaker(ScreenMaker maker);

    QWidget* _buildSettingsSection(const QString& title, const QList<QWidget*>& entries);
    QWidget* _buildSettingsTile(HomeIcon icon, const QString& title, std::function<void()> action,
                                std::optional<QString> subtitle = std::nullopt);

    ModalSheet* _showThemeDialog();
    QDialog* _showAboutDialog();
    QDialog* _showSignOutDialog();
    // After the confirmation: the progress dialog, the sign-out, and back to
    // the first screen, or the failure in a snack bar.
    QCoro::Task<void> signOut();

    QString cardTitle() const;
    QString cardSubtitle() const;
    QString themeSubtitle() const;

signals:
    void signOutFinished(bool succeeded);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildProfileCard();
    void refreshCard();
    void refreshTheme();
    void refreshColors();
    void openProfileEdit();
    static QCoro::Task<void> runSignOut(QPointer<SettingsScreen> self, QPointer<YorvAuthProvider> auth);

    QPointer<YorvAuthProvider> m_auth;
    AppBar* m_appBar = nullptr;
    QHBoxLayout* m_centring = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_cardTitle = nullptr;
    QLabel* m_cardSubtitle = nullptr;
    QLabel* m_logoAvatar = nullptr;
    UserAvatarConsumer* m_avatar = nullptr;
    SettingsTile* m_themeTile = nullptr;
    QList<QLabel*> m_sectionTitles;
    QPushButton* m_signOut = nullptr;
};
