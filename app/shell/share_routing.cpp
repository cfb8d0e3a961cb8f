/*
 * Turns files named on the command line, or handed over by a later start, into a share screen on
 * top of the home screen. IncomingShares filters the arguments into readable files with a kind,
 * and ShareRouting keeps the first one in m_pending. deliverPending opens it as soon as a
 * MainScreen exists; it is tried when a share arrives and again when the services start or the
 * gate changes its screen. setLaunchArguments has to run before initShareIntentHandling, which
 * takes the launch share.
 */
#include "shell/share_routing.h"

#include "screens/auth_wrapper.h"
#include "screens/home/chat_screen_factory.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "screens/share/share_target_screen.h"
#include "shell/single_instance.h"
#include "shell/yorv_chat_app.h"
#include "utils/logger.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QTimer>
#include <QUrl>

namespace {

QStringList& launchArguments()
{
    static QStringList arguments;
    return arguments;
}

SharedItem::Kind kindOf(const QString& path)
{
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    if (type.startsWith(QLatin1String("image/")))
        return SharedItem::Kind::image;
    if (type.startsWith(QLatin1String("video/")))
        return SharedItem::Kind::video;
    return SharedItem::Kind::file;
}

// The kind alone decides, so every image goes on as image/jpeg whatever its format; a plain file
// has no type.
std::optional<QString> mimeTypeFor(SharedItem::Kind kind)
{
    switch (kind) {
    case SharedItem::Kind::image:
        return QStringLiteral("image/jpeg");
    case SharedItem::Kind::video:
        return QStringLiteral("video/mp4");
    case SharedItem::Kind::file:
        break;
    }
    return std::nullopt;
}

} // namespace

QString SharedItem::kindName(Kind kind)
{
    switch (kind) {
    case Kind::image:
        return QStringLiteral("SharedMediaType.image");
    case Kind::video:
        return QStringLiteral("SharedMediaType.video");
    case Kind::file:
        break;
    }
    return QStringLiteral("SharedMediaType.file");
}

void IncomingShares::setLaunchArguments(const QStringList& arguments) { launchArguments() = arguments; }

QList<SharedItem> IncomingShares::takeLaunchShare()
{
    // The exchange leaves an empty list behind, so a second call finds no launch share.
    return sharedItems(std::exchange(launchArguments(), QStringList()));
}

QList<SharedItem> IncomingShares::sharedItems(const QStringList& arguments)
{
    QList<SharedItem> items;
    for (const QString& argument : arguments) {
        if (argument.isEmpty())
            continue;
        const QUrl url(argument);
        const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
        const QFileInfo info(path);
        if (!info.isFile() || !info.isReadable()) {
            Logger::warning(QStringLiteral("⚠️ SHARE: Left out a shared file that does not exist or cannot be read: ") + path);
            continue;
        }
        items.append(SharedItem{info.absoluteFilePath(), kindOf(info.absoluteFilePath())});
    }
    return items;
}

ShareRouting::ShareRouting(YorvChatApp& app) : QObject(&app), m_app(&app)
{
    // The home screen may come before or after the user services.
    connect(&app, &YorvChatApp::servicesStarted, this, &ShareRouting::deliverPending);
    // Queued, so delivery runs from the event loop after the gate's own code has returned.
    if (AuthWrapper* gate = app.home())
        connect(gate, &AuthWrapper::screenChanged, this, &ShareRouting::deliverPending, Qt::QueuedConnection);
}

void ShareRouting::initShareIntentHandling()
{
    Logger::info(QStringLiteral("📤 SHARE: Initializing share intent handling..."));
    // A later start on the data folder hands its files to this window.
    if (SingleInstance* instance = SingleInstance::instance()) {
        // SingleInstance holds files back until something connects here, then delivers them from
        // the event loop. Each call of this method would add another connection and handle a
        // hand-over twice, so call it once.
        connect(instance, &SingleInstance::filesHandedOver, this, [this](const QStringList& paths) {
            const QList<SharedItem> items = IncomingShares::sharedItems(paths);
            if (items.isEmpty())
                return;
            Logger::info(QStringLiteral("📤 SHARE: Received %1 shared file(s) while app running").arg(items.size()));
            handleSharedFiles(items);
        });
    } else {
        Logger::info(QStringLiteral("📤 SHARE: No share stream while running in this process"));
    }
    const QList<SharedItem> launch = IncomingShares::takeLaunchShare();
    if (!launch.isEmpty()) {
        Logger::info(QStringLiteral("📤 SHARE: Received %1 shared file(s) from app launch").arg(launch.size()));
        handleSharedFiles(launch);
    }
    Logger::info(QStringLiteral("✅ SHARE: Share intent handling initialized"));
}

void ShareRouting::handleSharedFiles(const QList<SharedItem>& items)
{
    if (items.isEmpty())
        return;
    if (items.size() > 1)
        Logger::info(QStringLiteral("📤 SHARE: %1 further shared file(s) ignored - one file is shared at a time")
                         .arg(items.size() - 1));
    // Replaces a share still waiting for the home screen: the newest hand-over wins, and of its
    // files only the first.
    m_pending = items.first();
    deliverPending();
}

MainScreen* ShareRouting::mainScreen() const
{
    if (!m_app || !m_app->home())
        return nullptr;
    return m_app->home()->findChild<MainScreen*>();
}

void ShareRouting::deliverPending()
{
    MainScreen* main = mainScreen();
    if (!m_pending || !main)
        return; // kept until the home screen is there (after sign-in)
    // Emptied before the screen opens, so that the next signal to call this finds nothing and
    // cannot open the same share twice.
    const SharedItem item = *std::exchange(m_pending, std::nullopt);
    const std::optional<QString> mimeType = mimeTypeFor(item.kind);
    Logger::info(QStringLiteral("📤 SHARE: Handling shared file: ") + item.path);
    Logger::info(QStringLiteral("📤 SHARE: File type enum: ") + SharedItem::kindName(item.kind));
    Logger::info(QStringLiteral("📤 SHARE: MIME type: ") + mimeType.value_or(QStringLiteral("null")));

    // The share screen may outlive the home screen; the guarded pointer turns null instead of
    // dangling.
    QPointer<MainScreen> home(main);
    auto screen = std::make_unique<ShareTargetScreen>(
        item.path, mimeType, [home](ShareTargetScreen* share, ChatScreen::Arguments arguments) {
            // The conversation screen takes the share screen's place.
            ResponsiveNavigation::close(share);
            // Waits for the next event loop pass, so the conversation opens after this callback,
            // called for the share screen being closed, has returned.
            QTimer::singleShot(0, home, [home, arguments] {
                if (!home)
                    return;
                // The desktop layout shows the chat itself; without one it becomes a new page, and
                // with neither nothing opens.
                if (DesktopLayout* desktop = home->desktopLayout())
                    desktop->showChatWithSharedItem(arguments);
                else if (PageNavigator* navigator = home->navigator())
                    navigator->push(ChatScreenFactory::create(arguments));
            });
        });
    // Taken before the move below empties the unique_ptr; the connection and the signal still need
    // the screen.
    ShareTargetScreen* shown = screen.get();
    connect(shown, &ShareTargetScreen::closeRequested, shown, [shown] { ResponsiveNavigation::close(shown); });
    // On top of whatever is open: a dialog or a page the user has open stays,
    // and in a narrow window the share is one more page.
    PageNavigator* pages = main->navigator();
    QWidget* context = pages && pages->currentPage() ? pages->currentPage() : main;
    ResponsiveNavigation::pushResponsive(context, std::move(screen));
    emit shareScreenOpened(shown);
}
