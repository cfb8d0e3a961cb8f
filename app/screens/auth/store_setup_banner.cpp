/*
 * Shows one of two states of the local store's set-up: failed, with the retry button enabled, or
 * being tried, with the button disabled. It starts no attempt and runs no timer itself; its owner
 * calls showFailure and showTrying, and listens to retryRequested.
 */
#include "screens/auth/store_setup_banner.h"
#include "theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <chrono>

StoreSetupBanner::StoreSetupBanner(QWidget* parent)
    : QFrame(parent), m_text(new QLabel(this)), m_retry(new QPushButton(QStringLiteral("Try again"), this))
{
    setObjectName(QStringLiteral("store_setup_banner"));
    // Both places marked %1 are filled by the one colour, so the border and the text always match.
    setStyleSheet(QStringLiteral("#store_setup_banner { border: 1px solid %1; border-radius: 8px; }"
                                 "#store_setup_banner QLabel { color: %1; border: none; }")
                      .arg(kErrorRed.name()));
    auto* icon = new QLabel(QStringLiteral("⚠"), this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_retry->setObjectName(QStringLiteral("store_setup_retry"));
    m_retry->setAccessibleName(QStringLiteral("Try again"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(icon);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_retry);
    connect(m_retry, &QPushButton::clicked, this, &StoreSetupBanner::retryRequested);
}

void StoreSetupBanner::showFailure(const QString& failure, std::chrono::seconds nextAttemptIn)
{
    // The seconds are those at the time of the call; the text does not count down.
    setText(QStringLiteral("Your conversations could not be prepared on this device (%1). "
                           "New messages arrive once this works. Trying again in %2 s.")
                .arg(failure)
                .arg(nextAttemptIn.count()));
    m_retry->setEnabled(true);
}

void StoreSetupBanner::showTrying()
{
    setText(QStringLiteral("Preparing your conversations on this device..."));
    // No second request can be clicked while an attempt runs; showFailure enables the button
    // again.
    m_retry->setEnabled(false);
}

QString StoreSetupBanner::text() const { return m_text->text(); }

void StoreSetupBanner::setText(const QString& text)
{
    m_text->setText(text);
    // Keeps what assistive technology reads equal to the visible text.
    setAccessibleName(text);
}
