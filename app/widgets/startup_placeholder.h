#pragma once

#include "widgets/themed_logo.h"

#include <QWidget>

// What the root view shows until the application's screens take over: the
// logo of the current brightness and the application's name.
class StartupPlaceholder final : public QWidget {
    Q_OBJECT
public:
    explicit StartupPlaceholder(QWidget* parent = nullptr);

    // The asset key of the logo shown now.
    QString logoAsset() const { return m_logo->asset(); }

private:
    ThemedLogo* m_logo;
};
