#pragma once

#include <QWidget>

class QLabel;

// What the root view shows until the application's screens take over: the
// logo of the current brightness and the application's name.
class StartupPlaceholder final : public QWidget {
    Q_OBJECT
public:
    explicit StartupPlaceholder(QWidget* parent = nullptr);

    // The asset key of the logo shown now.
    QString logoAsset() const { return m_logoAsset; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateLogo();

    QLabel* m_logo;
    QString m_logoAsset;
};
