#pragma once

#include "screens/home/home_icons.h"

#include <QAbstractButton>
#include <QString>

#include <optional>

// One settings entry: leading icon, title, optional subtitle and a chevron.
class SettingsTile : public QAbstractButton {
    Q_OBJECT
public:
    SettingsTile(HomeIcon icon, QString title, std::optional<QString> subtitle, QWidget* parent = nullptr);

    // The icon's and the texts' left edges in the tile.
    static constexpr int kIconLeft = 16;
    static constexpr int kTextLeft = kIconLeft + 24 + 16;

    QString title() const { return m_title; }
    std::optional<QString> subtitle() const { return m_subtitle; }
    void setSubtitle(std::optional<QString> subtitle);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void refreshAccessibleText();

    HomeIcon m_icon;
    QString m_title;
    std::optional<QString> m_subtitle;
};
