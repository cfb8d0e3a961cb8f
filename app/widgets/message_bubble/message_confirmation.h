#pragma once

#include <QString>

#include <functional>

class QWidget;

// A window-modal question with a cancel and an accept button. The answer
// arrives through the callback: true only for the accept button; Escape,
// closing the dialog or "Cancel" answer false.
class MessageConfirmation {
public:
    MessageConfirmation() = delete;

    struct Question {
        QString title;
        QString text;
        QString detail;        // a second, selectable paragraph; may be empty
        QString acceptText;
        bool destructive = false; // the accept button in the error colour
    };

    static void ask(QWidget* context, const Question& question, std::function<void(bool)> answer);
};
