#pragma once

#include "providers/database_provider.h"
#include "providers/provider_scope.h"
#include "screens/home/chat_screen_factory.h"
#include "screens/home/app_bar_metrics.h"
#include "screens/home/responsive_helper.h"
#include "theme/app_theme.h"
#include "theme/theme_providers.h"

#include "tests/app/services/store/store_fixture.h"
#include "tests/support/artifacts.h"
#include "tests/support/build_paths.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace yorv::test {

// Stands for the conversation screen, whose own work (store, backend,
// message service) is not under test here.
class ChatScreenStandIn : public QWidget {
public:
    explicit ChatScreenStandIn(ChatScreen::Arguments arguments) : m_arguments(std::move(arguments))
    {
        setAccessibleName(m_arguments.contactName);
    }
    const ChatScreen::Arguments& arguments() const { return m_arguments; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The scheme is looked up on each paint rather than kept, so a grab after a theme switch
        // shows the new colours.
        const AppColorScheme scheme = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
        painter.fillRect(rect(), scheme.background);
        painter.fillRect(QRect(0, 0, width(), kAppBarHeight), scheme.surface);
        // One pixel high on the bar's last row: rows count from 0, so a bar of kAppBarHeight rows
        // ends at kAppBarHeight - 1.
        painter.fillRect(QRect(0, kAppBarHeight - 1, width(), 1), scheme.surfaceContainerHighest);
        QFont font = painter.font();
        font.setPixelSize(17);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(scheme.onSurface);
        painter.drawText(QRect(24, 0, width() - 48, kAppBarHeight), Qt::AlignVCenter | Qt::AlignLeft, m_arguments.contactName);
    }

private:
    ChatScreen::Arguments m_arguments;
};

// Gives null for a null pointer and for a widget of another type, so tests check the result before
// they read arguments().
inline const ChatScreenStandIn* standIn(const QWidget* widget)
{
    return dynamic_cast<const ChatScreenStandIn*>(widget);
}

using yorv::test::artifactsDir;

// A real store in a temporary folder behind the root scope's database
// provider, the light theme and the build's assets.
class HomeFixture : public StoreFixture {
protected:
    void SetUp() override
    {
        // The base is set up first here and torn down last in TearDown(), so everything below
        // lives within its lifetime.
        StoreFixture::SetUp();
        qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data"));
        sharedPreferencesProvider().overrideWith(preferences);
        themeNotifierProvider().reset();
        ProviderScope::root().clear();
        // The lambda captures this and reads service when the provider is built, so the override
        // must not outlive the fixture; TearDown() clears the root scope before the base goes.
        ProviderScope::root().overrideWith(databaseProvider, [this](ProviderScope&) {
            return std::make_unique<DatabaseServiceHolder>(*service);
        });
        AppTheme::apply(AppTheme::lightTheme());
        // Pins the platform so that the width at which the layout changes does not depend on the
        // machine running the tests.
        ResponsiveHelper::setPlatformOverride(TargetPlatform::Linux);
        ChatScreenFactory::setMaker([](ChatScreen::Arguments arguments) -> std::unique_ptr<QWidget> {
            return std::make_unique<ChatScreenStandIn>(std::move(arguments));
        });
    }

    void TearDown() override
    {
        // topLevelWidgets() returns a list of its own, so closing windows while walking it does
        // not disturb the loop.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible())
                top->close();
        closeOwned();
        // Deletions asked for with deleteLater() wait for the event loop. They are run here while
        // the provider scope is still filled, and again after clear() for objects that clearing it
        // releases.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ProviderScope::root().clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ResponsiveHelper::setPlatformOverride(std::nullopt);
        ChatScreenFactory::setMaker(nullptr);
        themeNotifierProvider().reset();
        sharedPreferencesProvider().reset();
        AppTheme::apply(AppTheme::lightTheme());
        StoreFixture::TearDown();
    }

    // Widgets the test made; deleted before the store goes.
    virtual void closeOwned() {}

    // Tests fill this by position, so the order of the fields is part of its use: {chatId, peer,
    // {}, "ping", ago(5)} sets id, participant, no name, text and time, and leaves the rest at
    // their defaults. Reordering the fields would break those calls, or change their meaning
    // without an error where the types agree.
    struct ChatSpec {
        QString id{};
        std::optional<QString> participantId{};
        std::optional<QString> name{};
        std::optional<QString> lastMessageText{};
        std::optional<QDateTime> lastMessageAt{};
        std::optional<QString> lastMessageSenderId{};
        std::optional<QString> lastMessageStatus{};
        qint64 unreadCount = 0;
        bool pinned = false;
    };

    // A chat row with exactly these list fields; watched queries hear of it.
    void putChat(const ChatSpec& spec)
    {
        // The row has to exist first, since the statement at the end is an update matched by id
        // and would change nothing without it.
        makeChat(spec.id);
        ChatsCompanion row;
        // An empty optional is written as an explicit null instead of being left out of the
        // update, so the row does not keep whatever makeChat() put there.
        row.participantId = spec.participantId ? Value<QString>(*spec.participantId) : Value<QString>::null();
        row.name = spec.name ? Value<QString>(*spec.name) : Value<QString>::null();
        row.lastMessageText = spec.lastMessageText ? Value<QString>(*spec.lastMessageText) : Value<QString>::null();
        row.lastMessageAt = spec.lastMessageAt ? Value<DateTime>(DateTime::fromQDateTime(spec.lastMessageAt->toUTC()))
                                               : Value<DateTime>::null();
        row.lastMessageSenderId =
            spec.lastMessageSenderId ? Value<QString>(*spec.lastMessageSenderId) : Value<QString>::null();
        row.lastMessageStatus = spec.lastMessageStatus ? Value<QString>(*spec.lastMessageStatus) : Value<QString>::null();
        row.unreadCount = spec.unreadCount;
        row.isPinned = spec.pinned;
        ChatsTable chats;
        const QString id = spec.id;
        runTask(database->update(chats, row, chats.id.equals(id)));
    }

    void putUser(const QString& id, const QString& displayName, const QString& username)
    {
        runTask(service->upsertUser(displayName, id, username));
    }

    // Counts back from now, so ago(3 * 3600) is three hours in the past.
    static QDateTime ago(qint64 seconds) { return QDateTime::currentDateTimeUtc().addSecs(-seconds); }

    // The view in both themes, as <name>_light.png and <name>_dark.png.
    static void saveBothThemes(QWidget* view, const QString& name)
    {
        for (const bool dark : {false, true}) {
            AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            QCoreApplication::processEvents();
            // Turns the event loop for a further 50 ms after the theme change, so that repaints
            // and short follow-up work reach the view before it is grabbed.
            QTest::qWait(50);
            const QImage image = view->grab().toImage();
            image.save(QDir(artifactsDir()).filePath(name + (dark ? QStringLiteral("_dark.png")
                                                                   : QStringLiteral("_light.png"))));
        }
        // Callers go on in the light theme whatever was applied before.
        AppTheme::apply(AppTheme::lightTheme());
        QCoreApplication::processEvents();
    }
};

} // namespace yorv::test
