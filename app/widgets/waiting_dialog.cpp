/*
 * Covers the parent's top-level window with a translucent modal sheet holding a spinner and an
 * optional text. The constructor builds the column and takes the window's geometry, which
 * showEvent() takes again. The owner ends the wait with finish(), since the overridden reject()
 * does nothing.
 */
#include "widgets/waiting_dialog.h"

#include "widgets/image_picker/line_icons.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int kSpinner = 40;
// The window below shows through, dimmed as under any modal sheet.
const QColor kVeil(0, 0, 0, 138);

} // namespace

WaitingDialog::WaitingDialog(QWidget* parent, const QString& text)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("waitingDialog"));
    setModal(true);
    // Without this the alpha in kVeil would not let the window below show through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(text.isEmpty() ? tr("Please wait") : text);
    m_spinner = new BusySpinner(kSpinner, this);
    m_spinner->setColour(Qt::white);
    m_spinner->setAccessibleName(tr("In progress"));
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(m_spinner, 0, Qt::AlignHCenter);
    // Without a text no label is made; m_text stays null, which text() answers with an empty
    // string.
    if (!text.isEmpty()) {
        m_text = new QLabel(text, this);
        m_text->setObjectName(QStringLiteral("waitingDialogText"));
        m_text->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
        m_text->setAlignment(Qt::AlignCenter);
        column->addSpacing(16);
        column->addWidget(m_text, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    cover();
}

void WaitingDialog::finish()
{
    // done() closes the dialog without going through reject(), which is empty here.
    done(Accepted);
}

QString WaitingDialog::text() const
{
    return m_text ? m_text->text() : QString();
}

void WaitingDialog::cover()
{
    // Without a parent there is nothing to cover and the geometry is left alone.
    const QWidget* top = parentWidget() ? parentWidget()->window() : nullptr;
    if (top)
        setGeometry(top->geometry());
}

void WaitingDialog::showEvent(QShowEvent* event)
{
    // The window may have moved or been resized since construction, so the geometry is taken again
    // before the dialog shows.
    cover();
    QDialog::showEvent(event);
}

void WaitingDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kVeil);
}
