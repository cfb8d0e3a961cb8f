/*
 * Shows the state of the disk monitor and hands a click on the button to it, keeping no copy of
 * that state. Both the monitor's changed signal and a one-second timer end in refresh(), which
 * reads everything anew. The monitor is held by reference, so it has to outlive the banner.
 */
#include "screens/auth/disk_full_banner.h"

#include "services/store/disk_space_monitor.h"
#include "theme/app_theme.h"
#include "utils/clock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

DiskFullBanner::DiskFullBanner(DiskSpaceMonitor& monitor, QWidget* parent)
    : QFrame(parent), m_monitor(monitor), m_text(new QLabel(this)), m_retry(new QPushButton(QStringLiteral("Try again"), this))
{
    setObjectName(QStringLiteral("disk_full_banner"));
    setStyleSheet(QStringLiteral("#disk_full_banner { border: 1px solid %1; border-radius: 8px; }"
                                 "#disk_full_banner QLabel { color: %1; border: none; }")
                      .arg(kErrorRed.name()));
    auto* icon = new QLabel(QStringLiteral("⚠"), this);
    m_text->setWordWrap(true);
    // The text holds a folder path, which must not be read as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_retry->setObjectName(QStringLiteral("disk_full_retry"));
    m_retry->setAccessibleName(QStringLiteral("Check the disk space again"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(icon);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_retry);
    connect(m_retry, &QPushButton::clicked, &m_monitor, &DiskSpaceMonitor::probeNow);
    connect(&m_monitor, &DiskSpaceMonitor::changed, this, &DiskFullBanner::refresh);
    // The disk may be full already, with no change left to signal.
    refresh();
}

// Defined where ClockTimer is complete, as the unique_ptr needs to delete it.
DiskFullBanner::~DiskFullBanner() = default;

QString DiskFullBanner::text() const { return m_text->text(); }

void DiskFullBanner::refresh()
{
    const bool counting = m_monitor.isFull() && m_monitor.isProbePlanned();
    // Settled before the early return below, so a hidden banner leaves no timer behind. A running
    // timer is kept, or each change would restart its second.
    if (!counting)
        m_tick.reset();
    else if (!m_tick)
        m_tick = Clock::current()->startTimer(std::chrono::seconds(1), true, [this] { refresh(); });
    if (!m_monitor.isFull()) {
        hide();
        return;
    }
    QString text = QStringLiteral("Not enough disk space: the disk holding %1 is full. "
                                  "Messages that cannot be saved now wait on the server and arrive once there is room.")
                       .arg(m_monitor.folder());
    // The seconds go into their own literal, so a "%1" in the folder's name stays as it is.
    if (m_monitor.isProbeRunning())
        text += QStringLiteral(" Checking for room...");
    else
        text += QStringLiteral(" Checking again in %1 s.").arg(m_monitor.nextProbeIn().count());
    m_text->setText(text);
    setAccessibleName(text);
    m_retry->setEnabled(!m_monitor.isProbeRunning());
    show();
}
