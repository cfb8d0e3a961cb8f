#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class YorvChatApp;
class MainScreen;

// A file the system shared into the application.
struct SharedItem {
    enum class Kind { image, video, file };
    QString path;
    Kind kind = Kind::file;

    static QString kindName(Kind kind);
};

// The files named on the command line (as a desktop entry's %F passes
// them) are the launch share; those of a later start on the same data
// folder, which hands them to the running window, are shared while running.
class IncomingShares {
public:
    IncomingShares() = delete;

    // Program arguments after its name: paths or file:// addresses.
    static void setLaunchArguments(const QStringList& arguments);
    // The launch share, delivered once (see sharedItems).
    static QList<SharedItem> takeLaunchShare();
    // Readable files only, each by the kind its content and name say; the
    // others are left out with a message.
    static QList<SharedItem> sharedItems(const QStringList& arguments);
};

// The root view's share watcher: opens the share target screen for the
// first shared file once the home screen is there.
class ShareRouting : public QObject {
    Q_OBJECT

public:
    explicit ShareRouting(YorvChatApp& app);

    void initShareIntentHandling();
    void handleSharedFiles(const QList<SharedItem>& items);
    bool hasPendingShare() const { return m_pending.has_value(); }

signals:
    void shareScreenOpened(QWidget* screen);

private:
    void deliverPending();
    MainScreen* mainScreen() const;

    QPointer<YorvChatApp> m_app;
    std::optional<SharedItem> m_pending;
};
