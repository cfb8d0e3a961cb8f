#pragma once

#include <QString>
#include <QWidget>

// A large avatar over a dark veil across the window; a click or any key
// closes it.
class AvatarPreview : public QWidget {
    Q_OBJECT
public:
    static AvatarPreview* show(QWidget* context, const QString& userId, const QString& username);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AvatarPreview(QWidget* window, QString userId, QString username);

    QString m_userId;
    QString m_username;
};
