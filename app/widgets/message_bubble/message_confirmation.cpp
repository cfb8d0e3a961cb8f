/*
 * Builds a window-modal message box with two buttons, opens it without blocking and passes the
 * user's choice to a callback. The question's title appears in bold above its text and optional
 * detail, and the box deletes itself on closing. The answer is worked out when the box reports
 * that it has finished, by looking at which button was clicked.
 */
#include "widgets/message_bubble/message_confirmation.h"

#include "theme/app_theme.h"
#include "theme/button_style.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

void MessageConfirmation::ask(QWidget* context, const Question& question, std::function<void(bool)> answer)
{
    auto* box = new QMessageBox(context ? context->window() : nullptr);
    box->setObjectName(QStringLiteral("messageConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(question.title);
    box->setAccessibleName(question.title);
    box->setText(QStringLiteral("<b>%1</b>").arg(question.title.toHtmlEscaped()));
    // Qt creates the informative label in this call, so the lookup below has to follow it.
    box->setInformativeText(question.detail.isEmpty() ? question.text : question.text + QStringLiteral("\n\n") + question.detail);
    box->setTextFormat(Qt::RichText);
    // The informative text may hold a link taken from a message: shown as
    // plain text, selectable, never interpreted.
    if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        info->setTextFormat(Qt::PlainText);
        info->setTextInteractionFlags(Qt::TextSelectableByMouse);
        info->setWordWrap(true);
    }
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* accept = box->addButton(question.acceptText, QMessageBox::AcceptRole);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    styleAsTextButton(cancel);
    accept->setAccessibleName(question.acceptText);
    if (question.destructive) {
        const QColor error = AppTheme::lightTheme().colorScheme.errorFill;
        accept->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; }")
                                  .arg(error.name()));
    }
    // Escape and a bare Enter both land on Cancel, so accepting takes a deliberate choice.
    box->setEscapeButton(cancel);
    box->setDefaultButton(cancel);
    QPointer<QAbstractButton> acceptButton(accept);
    QObject::connect(box, &QMessageBox::finished, box, [box, acceptButton, answer = std::move(answer)](int) {
        // Without the null check, a vanished button and no clicked button would compare equal and
        // count as yes.
        const bool yes = acceptButton && box->clickedButton() == acceptButton;
        if (answer)
            answer(yes);
    });
    box->open();
}
