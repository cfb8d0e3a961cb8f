#pragma once

#include "widgets/image_picker/line_icons.h"

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// The logo of the current brightness, 32 high, beside the word "yorv".
class OnboardingHeader final : public QWidget {
    Q_OBJECT

public:
    explicit OnboardingHeader(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshLogo();

    QLabel* m_logo;
    QString m_asset;
};

// The logo picture of the context's brightness at the given height; null
// pixmap when the asset is missing.
QPixmap onboardingLogo(const QWidget* context, int height);

// Text button without a filled background (the theme fills push buttons).
void styleAsTextButton(QPushButton* button);

