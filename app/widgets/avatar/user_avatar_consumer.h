#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

// A person's round avatar: the letter circle of the user name, optionally
// inside a border ring. Pictures are not loaded here.
class UserAvatarConsumer : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString userId;
        QString username;
        double radius = 20;
        bool showBorder = false;
        std::optional<QColor> borderColor; // none: white
        double borderWidth = 2;
        std::optional<QString> cacheKey;
    };

    explicit UserAvatarConsumer(Options options, QWidget* parent = nullptr);

    const Options& options() const { return m_options; }
    QString initial() const;
    void setUser(const QString& userId, const QString& username);
    void setBorderColor(std::optional<QColor> color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Options m_options;
};
