#pragma once

#include "utils/state_synchronization_utils.h"

#include <QString>

#include <utility>

// Mixed into a state holder: per-message locks and batched state updates
// through the one StateSynchronizationUtils, taken when the holder is made.
class StateSynchronizationMixin {
public:
    StateSynchronizationMixin() : m_utils(StateSynchronizationUtils::instance()) {}
    virtual ~StateSynchronizationMixin() = default;

    template <typename Action>
    auto withMessageLock(QString messageId, Action action)
    {
        return m_utils.executeWithLock(std::move(messageId), std::move(action));
    }

    void queueStateUpdate(const QString& key, StateSynchronizationUtils::Update update)
    {
        m_utils.queueUpdate(key, std::move(update));
    }

protected:
    StateSynchronizationUtils& stateSyncUtils() const { return m_utils; }

private:
    StateSynchronizationUtils& m_utils;
};
