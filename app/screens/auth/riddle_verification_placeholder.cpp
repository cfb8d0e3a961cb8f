/*
 * Opens a dialog with Continue and Back over the parent and waits for the answer without blocking
 * the event loop. The roles of the two buttons make the button box accept or reject the dialog,
 * and the dialog's finished signal then resumes the coroutine. Continue gives true; Back, like
 * Escape, gives false.
 */
#include "screens/auth/riddle_verification_placeholder.h"

#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

QCoro::Task<std::optional<bool>> showRiddleVerificationPlaceholder(QWidget* parent)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("riddle_verification_placeholder"));
    dialog->setWindowTitle(QStringLiteral("Human verification"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* text = new QLabel(QStringLiteral("Human verification (RiddleVerificationScreen) is not available yet."),
                            dialog);
    text->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* goOn = buttons->addButton(QStringLiteral("Continue"), QDialogButtonBox::AcceptRole);
    QPushButton* back = buttons->addButton(QStringLiteral("Back"), QDialogButtonBox::RejectRole);
    goOn->setAccessibleName(QStringLiteral("Continue"));
    back->setAccessibleName(QStringLiteral("Back"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(text);
    layout->addWidget(buttons);
    dialog->open();
    QDialog* watched = dialog;
    // The answer comes from the signal's argument alone; nothing after the await touches the
    // dialog, which deletes itself once closed.
    const int result = co_await qCoro(watched, &QDialog::finished);
    co_return result == QDialog::Accepted;
}
