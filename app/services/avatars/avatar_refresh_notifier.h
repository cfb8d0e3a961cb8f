#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

// The time of each user's last avatar refresh (epoch milliseconds as text).
// Screens that show avatars pass a user's mark to the avatar view, which
// loads the picture again when the mark changes.
class AvatarRefreshNotifier final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QHash<QString, QString>& state() const { return m_marks; }
    std::optional<QString> mark(const QString& userId) const;
    // A new mark for the user: now, or one past the previous mark when the
    // clock has not moved on, so that every refresh is a change.
    void refreshAvatar(const QString& userId);
    // The user's picture file was replaced or removed: decoded copies of the
    // old one are stale (the picture cache of the views listens).
    void replacePicture(const QString& userId) { emit pictureReplaced(userId); }

signals:
    void changed(const QString& userId);
    void pictureReplaced(const QString& userId);

private:
    QHash<QString, QString> m_marks;
};

// The one notifier of the root scope; it lives as long as the process.
AvatarRefreshNotifier& avatarRefreshProvider();
