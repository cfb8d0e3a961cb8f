#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

// A background and letter colour pair of the avatar palette.
struct AvatarColorScheme {
    QColor background;
    QColor text;
};

// The letter circle that stands for a person without a picture. The same
// user id always gets the same colours.
class ColorfulAvatar : public QWidget {
    Q_OBJECT
public:
    ColorfulAvatar(QString initial, QString userId, double radius, QWidget* parent = nullptr);

    // One-at-a-time hash of the id's UTF-8 bytes, kept to 30 bits; never 0.
    static quint32 hashOf(const QString& userId);
    static AvatarColorScheme _getColorScheme(const QString& userId);
    // The first visible character of the user name in upper case; "?" when
    // there is none.
    static QString initialOf(const QString& username);

    // Draws the circle with the letter inside the square bounds.
    static void paint(QPainter& painter, const QRectF& bounds, const QString& initial, const QString& userId);

    void setUser(QString initial, QString userId);
    QString initial() const { return m_initial; }
    QString userId() const { return m_userId; }
    double radius() const { return m_radius; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_initial;
    QString m_userId;
    double m_radius;
};
