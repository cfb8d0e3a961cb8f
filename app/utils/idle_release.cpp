/*
 * Counts handled items and, once the threshold is reached with nothing left waiting, starts a
 * single-shot timer whose end runs the release callback.
 */
#include "utils/idle_release.h"

#include <utility>

IdleRelease::IdleRelease(int threshold, std::chrono::milliseconds quiet, std::function<void()> release,
                         QObject* parent)
    : QObject(parent), m_threshold(threshold), m_release(std::move(release))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(quiet);
    connect(&m_timer, &QTimer::timeout, this, &IdleRelease::fire);
}

void IdleRelease::busy()
{
    m_timer.stop();
}

void IdleRelease::handled(int items, bool idle)
{
    m_items += items;
    if (idle && m_items >= m_threshold)
        m_timer.start();
}

void IdleRelease::fire()
{
    // Zeroed before the callback, so work it reports itself counts towards the next release.
    m_items = 0;
    if (m_release)
        m_release();
}
