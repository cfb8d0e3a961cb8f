#pragma once

#include "widgets/image_picker/line_icons.h"

#include <QString>
#include <QWidget>

class QPushButton;

// The logo of the current brightness, 32 high, beside the word "yorv".
class OnboardingHeader final : public QWidget {
    Q_OBJECT

public:
    explicit OnboardingHeader(QWidget* parent = nullptr);
};

// Text button without a filled background (the theme fills push buttons).
void styleAsTextButton(QPushButton* button);

