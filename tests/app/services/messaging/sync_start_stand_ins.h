// Stand-ins the synchronisation start tests put between the engine and what
// it talks to: a send cut off as a killed program cuts it, a held
// conversation load, and preferences that can be made to fail.
#pragma once

#include "platform/preferences.h"
#include "services/messaging/message_service_context.h"
#include "utils/completion_signal.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace yorv::test::sync_start {

// A text's send cut off as a killed program cuts it: its insert never
// answers, and either never reached the backend or landed there.
struct SendCut {
    bool lands = false;
    bool reached = false;
    CompletionSignal end; // the cut-off send's coroutine finds its service gone
};

// A look-up of the conversations, by its number (initialize's is the
// first, its synchronisation's the second), waits for a step of the test.
struct ConversationLoadGate {
    int loads = 0;
    std::map<int, std::function<QCoro::Task<void>()>> before;
    std::shared_ptr<SendCut> cut; // the next text insert is cut off
};

inline QCoro::Task<MessagingQueryResult> gatedQuery(std::shared_ptr<ConversationLoadGate> gate, QString label,
                                             MessagingContext::RestCall call, int attempts,
                                             std::chrono::milliseconds timeout)
{
    if (label == QLatin1String("get_user_conversations")) {
        const auto step = gate->before.find(++gate->loads);
        if (step != gate->before.end())
            co_await step->second();
    }
    if (label == QLatin1String("insert_text_message") && gate->cut && !gate->cut->reached) {
        const std::shared_ptr<SendCut> cut = gate->cut;
        cut->reached = true;
        if (cut->lands)
            (void)co_await call();
        co_await cut->end;
        co_return yorv::backend::BackendError::network(QStringLiteral("the program ended"));
    }
    MessagingQueryResult result = co_await runGuardedQuery(label, call, attempts, timeout);
    co_return result;
}

// The preferences of the test with the writes of one key failing while
// asked to, as a full disk or a lost file would make them fail; and a look
// at every write before it is made.
class FailingPreferences final : public yorv::platform::Preferences {
public:
    explicit FailingPreferences(yorv::platform::Preferences* inner) : m_inner(inner) {}
    QString failingKey;
    std::function<void(const QString& key)> beforeWrite; // the key; empty for an edit of several

    std::optional<QString> getString(const QString& key) const override { return m_inner->getString(key); }
    std::optional<qint64> getInt(const QString& key) const override { return m_inner->getInt(key); }
    std::optional<bool> getBool(const QString& key) const override { return m_inner->getBool(key); }
    std::optional<double> getDouble(const QString& key) const override { return m_inner->getDouble(key); }
    std::optional<QStringList> getStringList(const QString& key) const override { return m_inner->getStringList(key); }
    bool setString(const QString& key, const QString& value) override
    {
        return writes(key) && m_inner->setString(key, value);
    }
    bool setInt(const QString& key, qint64 value) override { return writes(key) && m_inner->setInt(key, value); }
    bool setBool(const QString& key, bool value) override { return writes(key) && m_inner->setBool(key, value); }
    bool setDouble(const QString& key, double value) override { return writes(key) && m_inner->setDouble(key, value); }
    bool setStringList(const QString& key, const QStringList& value) override
    {
        return writes(key) && m_inner->setStringList(key, value);
    }
    bool updateStringList(const QString& key, const std::function<QStringList(QStringList)>& change) override
    {
        return writes(key) && m_inner->updateStringList(key, change);
    }
    bool edit(const std::function<void(yorv::platform::PreferencesEdit&)>& change) override
    {
        if (beforeWrite)
            beforeWrite(QString());
        return m_inner->edit(change);
    }
    bool remove(const QString& key) override { return writes(key) && m_inner->remove(key); }
    bool containsKey(const QString& key) const override { return m_inner->containsKey(key); }
    QStringList keys() const override { return m_inner->keys(); }

private:
    bool writes(const QString& key)
    {
        if (beforeWrite)
            beforeWrite(key);
        return key != failingKey;
    }

    yorv::platform::Preferences* m_inner;
};

} // namespace yorv::test::sync_start
