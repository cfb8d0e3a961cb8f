#pragma once

#include "widgets/avatar/avatar_pictures.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

// A person's round avatar: the profile picture when there is one, else the
// letter circle of the user name, optionally inside a border ring. It loads
// when first shown and again when the user or the cache key (the user's
// refresh mark) changes; other changes only redraw.
class UserAvatar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool showingPicture READ isShowingPicture)
    Q_PROPERTY(QString shownAvatarUrl READ shownAvatarUrl)

public:
    struct Options {
        QString userId;
        QString username;
        double radius = 20;
        bool showBorder = false;
        std::optional<QColor> borderColor; // none: white
        double borderWidth = 2;
        std::optional<QString> cacheKey;
        bool enableCaching = true;
        // Under which name program drivers find what was drawn.
        QString place;
    };

    explicit UserAvatar(Options options, QWidget* parent = nullptr);

    const Options& options() const { return m_options; }
    QString initial() const;
    void setUser(const QString& userId, const QString& username);
    void setCacheKey(std::optional<QString> cacheKey);
    void setRadius(double radius);
    void setBorderColor(std::optional<QColor> color);

    bool isShowingPicture() const;
    QString shownAvatarUrl() const;
    AvatarPictures::State loadState() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AvatarPictures::Request request() const;
    QRectF pictureBounds() const;
    void updateAccessibleName();

    Options m_options;
};
