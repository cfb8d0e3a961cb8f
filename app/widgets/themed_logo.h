#pragma once

#include <QLabel>
#include <QSize>
#include <QString>

// The yorv logo for the brightness in effect, fitted into a box and drawn
// again only when a palette change picks the other picture.
class ThemedLogo final : public QLabel {
    Q_OBJECT

public:
    explicit ThemedLogo(QSize box, QWidget* parent = nullptr);

    // The asset key shown now.
    QString asset() const { return m_asset; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QSize m_box;
    QString m_asset;
};
