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

// A step of the test that a look-up waits for: reached once the look-up
// gets there, over once the test says go.
struct HeldStep {
    bool reached = false;
    CompletionSignal go;
};

inline QCoro::Task<void> holdAt(std::shared_ptr<HeldStep> step)
{
    step->reached = true;
    co_await step->go;
}

// A look-up of the conversations, by its number (initialize's is the
// first, its synchronisation's the second), waits for a step of the test.
// Other look-ups by the start of their label: the first one waits for a
// step before it is sent, or once its answer is in (the answer held
// meanwhile); each look-up is counted.
struct ConversationLoadGate {
    int loads = 0;
    std::map<int, std::function<QCoro::Task<void>()>> before;
    std::shared_ptr<SendCut> cut; // the next text insert is cut off
    std::map<QString, std::function<QCoro::Task<void>()>> beforeLabel;
    std::map<QString, std::function<QCoro::Task<void>()>> afterLabel;
    std::map<QString, int> asked;

    int askedStartingWith(const QString& prefix) const
    {
        int n = 0;
        for (const auto& [label, count] : asked)
            n += label.startsWith(prefix) ? count : 0;
        return n;
    }
    // The step of the first look-up whose label starts with a key, taken
    // out so that it runs once.
    static std::function<QCoro::Task<void>()> take(std::map<QString, std::function<QCoro::Task<void>()>>& steps,
                                                   const QString& label)
    {
        for (auto it = steps.begin(); it != steps.end(); ++it) {
            if (label.startsWith(it->first)) {
                std::function<QCoro::Task<void>()> step = std::move(it->second);
                steps.erase(it);
                return step;
            }
        }
        return {};
    }
};

inline QCoro::Task<MessagingQueryResult> gatedQuery(std::shared_ptr<ConversationLoadGate> gate, QString label,
                                             MessagingContext::RestCall call, int attempts,
                                             std::chrono::milliseconds timeout)
{
    ++gate->asked[label];
    if (const std::function<QCoro::Task<void>()> step = ConversationLoadGate::take(gate->beforeLabel, label))
        co_await step();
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
    if (const std::function<QCoro::Task<void>()> step = ConversationLoadGate::take(gate->afterLabel, label))
        co_await step();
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
