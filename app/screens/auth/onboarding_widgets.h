#pragma once

#include "theme/button_style.h"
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

