// Catch-up synchronisation. B is this process: signed in with its store and
// keys, its message service made but not initialised, so no realtime channel
// takes the rows in. A, a headless peer process (yorv_e2e_peer), sends the
// texts through its own engine (encrypted for B). Timed: one
// MessageService::syncMessages() of B that fetches, decrypts and stores them
// all; reported per message, against the bare fetch of the same rows with
// the same query in the same run.

#include "messaging_bench_support.h"

#include "backend/supabase_client.h"
#include "e2e_peer_process.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "services/database_service.h"
#include "services/message_service.h"
#include "services/message_service_context.h"
#include "platform/preferences.h"
#include "tests/support/local_backend_process.h"
#include "utils/uuid.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr qint64 kSendBudgetMs = 300000; // filling the backend stops after this

struct Setup {
    QTemporaryDir dirs;
    yorv::test::LocalBackendProcess server;
    std::shared_ptr<MessageService> service;
    QString userId;
    QString conversation; // of the last fill
    QString error;

    bool start()
    {
        if (!server.start()) {
            error = server.errorText();
            return false;
        }
        yorv::bench::setUpProcessClient(dirs.filePath(QStringLiteral("b")));
        try {
            userId = QCoro::waitFor(yorv::bench::signInProcessClient(
                server.url(), server.anonKey(), QStringLiteral("bob") + Uuid::generateV4().left(8)));
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            return false;
        }
        // Catch up on everything from a minute ago on.
        yorv::platform::Preferences* preferences = MessagingContext::processDefault()->preferences();
        if (preferences == nullptr) {
            error = QStringLiteral("no preferences");
            return false;
        }
        preferences->setString(QStringLiteral("first_login_time_") + userId,
                               QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs));
        service = ProviderScope::root().read(messageServiceProvider).service();
        return true;
    }

    // A new sender (its own conversation with B) sends count texts.
    QString fill(int count)
    {
        yorv::test::E2ePeer a(QStringLiteral("ann") + Uuid::generateV4().left(8),
                              dirs.filePath(QStringLiteral("a") + QString::number(count)));
        if (!a.start(server.url(), server.anonKey()))
            return QStringLiteral("peer A did not start: ") + a.log().right(2000);
        const QString conv = a.command(QStringLiteral("conv ") + userId, QStringLiteral("conv ")).mid(5).trimmed();
        conversation = conv;
        if (conv.isEmpty())
            return QStringLiteral("peer A did not open the conversation");
        QElapsedTimer budget;
        budget.start();
        for (int i = 0; i < count; ++i) {
            if (budget.elapsed() > kSendBudgetMs)
                return QStringLiteral("sending took too long");
            const QString answer = a.command(QStringLiteral("send %1 catch-up text %2").arg(conv).arg(i), QStringLiteral("sent "));
            if (!answer.endsWith(QLatin1String(" true")))
                return QStringLiteral("a send failed: ") + answer;
        }
        return {};
    }

    // The bare fetch of the conversation's rows, oldest first, as B; -1 on failure.
    qint64 rawFetch(int expected)
    {
        QElapsedTimer timer;
        timer.start();
        const yorv::backend::QueryBuilder query = yorv::backend::SupabaseClient::instance()
                                                      .from(QStringLiteral("messages"))
                                                      .select(QStringLiteral("*"))
                                                      .in(QStringLiteral("conversation_id"), {conversation})
                                                      .order(QStringLiteral("created_at"));
        const auto answer = QCoro::waitFor(query.execute());
        const qint64 elapsed = timer.nsecsElapsed();
        return answer.ok() && answer->rows().size() == expected ? elapsed : -1;
    }

    qint64 storedCount()
    {
        const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
            QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
        return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
    }
};

std::unique_ptr<Setup> g_setup; // ended in main while the application still exists

void BM_CatchUpSync(benchmark::State& state)
{
    if (!g_setup) {
        g_setup = std::make_unique<Setup>();
        g_setup->start();
    }
    Setup* s = g_setup.get();
    if (!s->error.isEmpty()) {
        state.SkipWithError(("setup failed: " + s->error.toStdString()).c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    double seconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 before = s->storedCount();
        const QString failed = s->fill(count);
        state.ResumeTiming();
        if (!failed.isEmpty()) {
            state.SkipWithError(failed.toStdString().c_str());
            return;
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = QCoro::waitFor(s->service->syncMessages());
        const qint64 elapsed = timer.nsecsElapsed();
        const qint64 stored = s->storedCount() - before;
        if (!ok || stored != count) {
            state.SkipWithError(QStringLiteral("sync stored %1 of %2").arg(stored).arg(count).toStdString().c_str());
            return;
        }
        const qint64 raw = s->rawFetch(count);
        if (raw < 0) {
            state.SkipWithError("the bare fetch failed");
            return;
        }
        rawSeconds += static_cast<double>(raw) / 1e9;
        seconds += static_cast<double>(elapsed) / 1e9;
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    const double perMessageUs = seconds * 1e6 / static_cast<double>(state.iterations()) / count;
    state.counters["messages"] = count;
    state.counters["per_message_us"] = perMessageUs;
    state.counters["raw_fetch_per_message_us"] = rawSeconds * 1e6 / static_cast<double>(state.iterations()) / count;
    state.counters["ratio"] = rawSeconds > 0 ? seconds / rawSeconds : 0;
}
BENCHMARK(BM_CatchUpSync)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup.reset();
    return 0;
}
