// Catch-up synchronisation. B is this process: signed in with its store and
// keys, its message service made but not initialised, so no realtime channel
// takes the rows in. A, a headless peer process (yorv_e2e_peer), sends the
// texts through its own engine (encrypted for B). Timed: one
// MessageService::syncMessages() of B that fetches, decrypts and stores them
// all; reported per message, against the bare fetch of the same rows with
// the same query in the same run.
//
// Across the row cap: one catch-up of 5,000 texts, five full answers and a
// short one, against five catch-ups of 1,000 in the same run.
//
// Among many conversations: a catch-up of 1,000 texts in one conversation
// of 400 (the others quiet). Each catch-up also reports the requests it
// made, from the loopback backend's own request log: what paging on until
// an empty answer costs, for one conversation and for 400.
//
// A burst into an open conversation: the same catch-up of N texts, once with
// no conversation open and once with the conversation on screen the way the
// conversation screen puts it there (marked active, so arrivals are marked
// read instead of notified; its window of the store, the model, the view
// laid out and painted as rows arrive); the ratio of the two in the same
// run, until every text is stored and shown, and until every text's own
// status (delivered, or read when open) is written too.

#include "bench/support/bench_support.h"
#include "messaging_bench_support.h"

#include "backend/supabase_client.h"
#include "e2e_peer_process.h"
#include "services/store/active_chat_manager.h"
#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "services/store/database_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "platform/local_notifications.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/preferences/json_preferences.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/local_backend_process.h"
#include "utils/uuid.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <QApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kSendBudgetMs = 300000; // filling the backend stops after this

struct Setup {
    QTemporaryDir dirs;
    yorv::test::LocalBackendProcess server;
    std::shared_ptr<MessageService> service;
    QString userId;
    QString conversation; // of the last fill
    QString error;

    bool start()
    {
        server.setLogRequests(true);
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

    // A new sender with its own conversation with B, started. Every sender
    // has a data folder of its own: a peer started on another sender's
    // folder would find that sender's conversation with B in its store and
    // write into a conversation it is no member of.
    std::unique_ptr<yorv::test::E2ePeer> newSender(QString* failure)
    {
        const QString sender = QStringLiteral("ann") + Uuid::generateV4().left(8);
        auto a = std::make_unique<yorv::test::E2ePeer>(sender, dirs.filePath(sender));
        if (!a->start(server.url(), server.anonKey())) {
            *failure = QStringLiteral("peer A did not start: ") + a->log().right(2000);
            return nullptr;
        }
        conversation = a->command(QStringLiteral("conv ") + userId, QStringLiteral("conv ")).mid(5).trimmed();
        if (conversation.isEmpty()) {
            *failure = QStringLiteral("peer A did not open the conversation");
            return nullptr;
        }
        return a;
    }

    // The sender writes count texts in bulk, each encrypted for B by its engine.
    static QString send(yorv::test::E2ePeer& a, const QString& conv, int count)
    {
        const int sent = a.burst(conv, count, QStringLiteral("catch-up text"), kSendBudgetMs);
        if (sent != count)
            return QStringLiteral("the backend took %1 of %2 texts: ").arg(sent).arg(count) + a.log().right(2000);
        return {};
    }

    // A new sender sends count texts.
    QString fill(int count)
    {
        QString failure;
        const std::unique_ptr<yorv::test::E2ePeer> a = newSender(&failure);
        return a ? send(*a, conversation, count) : failure;
    }

    // B's message service started once: its realtime channel takes new rows.
    bool realtime = false;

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

    // Requests the backend has answered so far, and its reads of tables.
    int requests()
    {
        int count = 0;
        for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE", "HEAD"})
            count += server.requestCount(QString::fromLatin1(method), QStringLiteral("/"));
        return count;
    }
    int reads() { return server.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/")); }

    // Quiet conversations of B, opened by another account, until B has
    // `total`; false on failure.
    bool growConversationsTo(int total)
    {
        const int have = QCoro::waitFor(service->getUserConversations(userId)).size();
        if (have >= total)
            return true;
        yorv::backend::SupabaseOptions options;
        options.url = QUrl(server.url());
        options.anonKey = server.anonKey();
        yorv::backend::SupabaseClient other(options);
        const QString name = QStringLiteral("quiet") + Uuid::generateV4().left(8);
        const QJsonObject metadata{{QStringLiteral("username"), name}};
        const auto signedUp =
            QCoro::waitFor(other.auth().signUp(name + QStringLiteral("@chat.example"), QStringLiteral("secret-pass"), metadata));
        if (!signedUp.ok())
            return false;
        const QString otherId = signedUp->user.id;
        QJsonArray made;
        for (int i = have; i < total; ++i)
            made.append(QJsonObject{{QStringLiteral("is_group"), false}, {QStringLiteral("name"), QJsonValue::Null}});
        const auto created = QCoro::waitFor(
            other.from(QStringLiteral("conversations")).insert(made).select(QStringLiteral("id")).execute());
        if (!created.ok())
            return false;
        QJsonArray members;
        for (const QJsonValue& row : created->rows())
            for (const QString& member : {otherId, userId})
                members.append(QJsonObject{{QStringLiteral("conversation_id"), row.toObject().value(QStringLiteral("id"))},
                                           {QStringLiteral("user_id"), member}});
        return QCoro::waitFor(other.from(QStringLiteral("participants")).insert(members).execute()).ok();
    }

    qint64 storedCount()
    {
        const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
            QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
        return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
    }
};

std::unique_ptr<Setup> g_setup; // ended in main while the application still exists

// The process's one set-up, started by the first benchmark; null (and the
// benchmark skipped) when it failed.
Setup* sharedSetup(benchmark::State& state)
{
    if (!g_setup) {
        g_setup = std::make_unique<Setup>();
        g_setup->start();
    }
    if (!g_setup->error.isEmpty()) {
        state.SkipWithError(("setup failed: " + g_setup->error.toStdString()).c_str());
        return nullptr;
    }
    return g_setup.get();
}

void BM_CatchUpSync(benchmark::State& state)
{
    Setup* s = sharedSetup(state);
    if (!s)
        return;
    const int count = static_cast<int>(state.range(0));
    const int conversations = static_cast<int>(state.range(1));
    double seconds = 0;
    double rawSeconds = 0;
    int requests = 0;
    int reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The sender's own conversation is one more.
        if (!s->growConversationsTo(conversations - 1)) {
            state.SkipWithError("B's conversations could not be made");
            return;
        }
        const qint64 before = s->storedCount();
        const QString failed = s->fill(count);
        state.ResumeTiming();
        if (!failed.isEmpty()) {
            state.SkipWithError(failed.toStdString().c_str());
            return;
        }
        const int requestsBefore = s->requests();
        const int readsBefore = s->reads();
        QElapsedTimer timer;
        timer.start();
        const bool ok = QCoro::waitFor(s->service->syncMessages());
        const qint64 elapsed = timer.nsecsElapsed();
        requests += s->requests() - requestsBefore;
        reads += s->reads() - readsBefore;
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
    const double iterations = static_cast<double>(state.iterations());
    state.counters["conversations"] = static_cast<double>(QCoro::waitFor(s->service->getUserConversations(s->userId)).size());
    state.counters["requests_per_catch_up"] = requests / iterations;
    state.counters["reads_per_catch_up"] = reads / iterations;
}
// {texts, conversations of B}: the first fills start with B's first
// conversation; the last adds quiet ones up to 400.
BENCHMARK(BM_CatchUpSync)
    ->Args({200, 1})
    ->Args({1000, 2})
    ->Args({1000, 400})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One catch-up of 5,000 texts in one conversation, across the row cap (five
// full answers and a short one), against five catch-ups of 1,000 texts each
// in the same run: the ratio says what paging costs over answers that fit.
void BM_CatchUpAcrossRowCap(benchmark::State& state)
{
    Setup* s = sharedSetup(state);
    if (!s)
        return;
    constexpr int kPart = 1000;
    constexpr int kParts = 5;
    const auto timedCatchUp = [s](int count, QString* failure) -> double {
        const qint64 before = s->storedCount();
        if (const QString failed = s->fill(count); !failed.isEmpty()) {
            *failure = failed;
            return -1;
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = QCoro::waitFor(s->service->syncMessages());
        const qint64 elapsed = timer.nsecsElapsed();
        const qint64 stored = s->storedCount() - before;
        if (!ok || stored != count) {
            *failure = QStringLiteral("sync stored %1 of %2").arg(stored).arg(count);
            return -1;
        }
        return static_cast<double>(elapsed) / 1e9;
    };
    double seconds = 0;
    double partsSeconds = 0;
    for (auto _ : state) {
        QString failure;
        for (int i = 0; i < kParts && failure.isEmpty(); ++i)
            partsSeconds += timedCatchUp(kPart, &failure);
        const double whole = failure.isEmpty() ? timedCatchUp(kPart * kParts, &failure) : -1;
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        seconds += whole;
        state.SetIterationTime(whole);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["messages"] = kPart * kParts;
    state.counters["per_message_us"] = seconds * 1e6 / iterations / (kPart * kParts);
    state.counters["five_of_1000_ms"] = partsSeconds * 1e3 / iterations;
    state.counters["ratio"] = partsSeconds > 0 ? seconds / partsSeconds : 0;
}
BENCHMARK(BM_CatchUpAcrossRowCap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// The conversation on screen as the conversation screen puts it there: the
// conversation marked active (arrivals are marked read, not notified), its
// window of the store, the model and the view, laid out and painted as the
// window hands over rows.
struct OpenConversation {
    std::shared_ptr<MessagesStreamHolder> holder;
    std::unique_ptr<MessageListView> view;
    QString conversation;
    // Spent in the model and the view taking the window's changes.
    std::shared_ptr<qint64> viewNanoseconds = std::make_shared<qint64>(0);

    OpenConversation(const QString& conversationId, const QString& userId) : conversation(conversationId)
    {
        ActiveChatManager::instance().setActiveChatId(conversation);
        holder = ProviderScope::root().watch(messagesStreamProvider, conversation);
        view = std::make_unique<MessageListView>();
        view->resize(480, 800);
        view->setCurrentUserId(userId);
        view->show();
        MessageListView* list = view.get();
        std::shared_ptr<qint64> spent = viewNanoseconds;
        QObject::connect(holder.get(), &MessageWindowHolder::windowChanged, list,
                         [list, spent](const MessageWindowChange& change) {
                             QElapsedTimer timer;
                             timer.start();
                             list->applyStoredChanges(change.upserted, change.removed);
                             list->showRows();
                             *spent += timer.nsecsElapsed();
                         });
        QObject::connect(list, &MessageListView::olderMessagesWanted, holder->window(), &MessageWindow::loadOlder);
        QObject::connect(list, &MessageListView::fewerMessagesWanted, holder->window(), &MessageWindow::keepNewest);
        yorv::bench::spinUntil([this] { return holder->window()->isLoaded(); });
    }
    ~OpenConversation() { ActiveChatManager::instance().clearActiveChatIdIf(conversation); }

    // The list ends with the store's newest row and holds the newest text
    // sent, near the bottom. (Texts stamped by the backend within one
    // millisecond tie in the display order, and their local sequence breaks
    // the tie: under realtime the newest text can show a few rows up.)
    bool showsNewest(const QString& text) const
    {
        const MessageWindow* window = holder->window();
        const qsizetype held = window->rowCount();
        const MessageListModel* model = view->model();
        if (held == 0 || model->rowCount() == 0
            || model->messageAt(model->rowCount() - 1).id != window->rowAt(held - 1).id)
            return false;
        constexpr qsizetype kNearBottom = 100;
        for (qsizetype i = held - 1; i >= 0 && i >= held - kNearBottom; --i)
            if (window->rowAt(i).content == text)
                return true;
        return false;
    }
    QString lastShown() const
    {
        const MessageListModel* model = view->model();
        return model->rowCount() > 0 ? model->messageAt(model->rowCount() - 1).content.value_or(QString()) : QString();
    }
    void paint() const
    {
        view->listView()->doItemsLayout();
        QPixmap frame = view->listView()->viewport()->grab();
        benchmark::DoNotOptimize(frame);
    }
};

struct BurstFigures {
    double shownSeconds = -1;   // every text stored (and with the view, the newest shown)
    double settledSeconds = -1; // and every text's own status written: delivered, or read when open
    double rssMiB = -1;
    double viewSeconds = 0; // of shownSeconds, in the model and the view taking changes
};

// Rows of the conversation with the status, in the store; -1 on failure.
qint64 countWithStatus(const QString& conversation, const QString& status)
{
    const SqlValues args{conversation, status};
    const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE conversation_id = ? AND status = ?"), args));
    return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
}

// Waits until every text of the burst has its final status (read when the
// conversation is open, else delivered) and takes the figures then.
bool waitUntilSettled(Setup* s, int count, bool viewOpen, const QElapsedTimer& timer, BurstFigures* figures,
                      QString* failure)
{
    const QString settled = viewOpen ? QStringLiteral("read") : QStringLiteral("delivered");
    const bool allSettled = yorv::bench::spinUntilChecked(
        [&] { return countWithStatus(s->conversation, settled) == count; }, 50, 300000);
    if (!allSettled) {
        *failure = QStringLiteral("not every text became %1").arg(settled);
        return false;
    }
    figures->settledSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    figures->rssMiB = yorv::bench::residentMiB();
    return true;
}

// One catch-up of count texts into a new conversation, with or without its
// message list open.
BurstFigures burst(Setup* s, int count, bool viewOpen, QString* failure)
{
    BurstFigures figures;
    // Counted before the peer sends, as the catch-up bench counts.
    const qint64 before = s->storedCount();
    *failure = s->fill(count);
    if (!failure->isEmpty())
        return figures;
    std::unique_ptr<OpenConversation> open;
    if (viewOpen)
        open = std::make_unique<OpenConversation>(s->conversation, s->userId);
    const QString newest = QStringLiteral("catch-up text %1").arg(count - 1);
    QElapsedTimer timer;
    timer.start();
    const bool ok = QCoro::waitFor(s->service->syncMessages());
    if (open) {
        if (!yorv::bench::spinUntil([&] { return open->showsNewest(newest); }, 300000)) {
            *failure = QStringLiteral("the newest text was not shown");
            return figures;
        }
        open->paint();
        figures.viewSeconds = static_cast<double>(*open->viewNanoseconds) / 1e9;
    }
    figures.shownSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const qint64 stored = s->storedCount() - before;
    if (!ok || stored != count) {
        *failure = QStringLiteral("sync stored %1 of %2").arg(stored).arg(count);
        return figures;
    }
    // The acknowledgements go on after the catch-up returns; the next burst
    // starts once they are done, so it does not pay for this one's.
    if (!waitUntilSettled(s, count, viewOpen, timer, &figures, failure))
        return figures;
    if (open && open->view->model()->rowCount() == 0) {
        *failure = QStringLiteral("nothing shown");
        figures.shownSeconds = -1;
    }
    return figures;
}

// The figures both burst benchmarks report, per message and as ratios.
void reportBurst(benchmark::State& state, int count, const BurstFigures& closed, const BurstFigures& open)
{
    state.counters["messages"] = count;
    state.counters["open_per_message_us"] = open.shownSeconds * 1e6 / count;
    state.counters["closed_per_message_us"] = closed.shownSeconds * 1e6 / count;
    state.counters["ratio"] = open.shownSeconds / closed.shownSeconds;
    state.counters["open_settled_per_message_us"] = open.settledSeconds * 1e6 / count;
    state.counters["closed_settled_per_message_us"] = closed.settledSeconds * 1e6 / count;
    state.counters["settled_ratio"] = open.settledSeconds / closed.settledSeconds;
    state.counters["open_view_per_message_us"] = open.viewSeconds * 1e6 / count;
}

void BM_BurstIntoOpenConversation(benchmark::State& state)
{
    Setup* s = sharedSetup(state);
    if (!s)
        return;
    const int count = static_cast<int>(state.range(0));
    BurstFigures closed;
    BurstFigures open;
    for (auto _ : state) {
        QString failure;
        closed = burst(s, count, false, &failure);
        if (closed.shownSeconds >= 0 && failure.isEmpty())
            open = burst(s, count, true, &failure);
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        state.SetIterationTime(open.shownSeconds);
    }
    reportBurst(state, count, closed, open);
    state.counters["rss_after_closed_burst_mib"] = closed.rssMiB;
    state.counters["rss_after_open_burst_mib"] = open.rssMiB;
}
// Two lengths: a per-arrival cost that grew with the conversation would show
// as a higher per-message figure at the longer burst.
BENCHMARK(BM_BurstIntoOpenConversation)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A burst through realtime: B's message service initialised, so the texts
// arrive one by one over its channel as they do in use, with and without
// the conversation on screen. Timed from the sender's first write until
// every text is stored (and shown); the sender's own time to write them
// is part of both and reported beside them. Runs after the catch-up
// benches, which need the service not started.
BurstFigures realtimeBurst(Setup* s, int count, bool viewOpen, QString* failure, double* writeSeconds)
{
    BurstFigures figures;
    const qint64 before = s->storedCount();
    const std::unique_ptr<yorv::test::E2ePeer> sender = s->newSender(failure);
    if (!sender)
        return figures;
    // The channel covers the new conversation before anything is sent.
    QCoro::waitFor(s->service->refreshConversationSubscription());
    std::unique_ptr<OpenConversation> open;
    if (viewOpen)
        open = std::make_unique<OpenConversation>(s->conversation, s->userId);
    const QString newest = QStringLiteral("catch-up text %1").arg(count - 1);
    QElapsedTimer timer;
    timer.start();
    // The peer's answer is awaited with events running: B takes rows in meanwhile.
    *failure = Setup::send(*sender, s->conversation, count);
    *writeSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!failure->isEmpty())
        return figures;
    const bool arrived = yorv::bench::spinUntilChecked(
        [&] { return s->storedCount() - before == count && (!open || open->showsNewest(newest)); }, 20, 120000);
    if (!arrived) {
        *failure = QStringLiteral("realtime stored %1 of %2").arg(s->storedCount() - before).arg(count);
        if (open)
            *failure += QStringLiteral(", the list ends with \"%1\"").arg(open->lastShown());
        return figures;
    }
    if (open) {
        open->paint();
        figures.viewSeconds = static_cast<double>(*open->viewNanoseconds) / 1e9;
    }
    figures.shownSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!waitUntilSettled(s, count, viewOpen, timer, &figures, failure))
        return figures;
    return figures;
}

// The set-up with B's message service started, so that its realtime channel
// takes new rows in; null (and the benchmark skipped) when it failed.
Setup* realtimeSetup(benchmark::State& state)
{
    Setup* s = sharedSetup(state);
    if (s && !s->realtime) {
        QCoro::waitFor(s->service->initialize());
        s->realtime = true;
    }
    return s;
}

void BM_BurstThroughRealtime(benchmark::State& state)
{
    Setup* s = realtimeSetup(state);
    if (!s)
        return;
    const int count = static_cast<int>(state.range(0));
    BurstFigures closed;
    BurstFigures open;
    double closedWrite = 0;
    double openWrite = 0;
    for (auto _ : state) {
        QString failure;
        closed = realtimeBurst(s, count, false, &failure, &closedWrite);
        if (failure.isEmpty())
            open = realtimeBurst(s, count, true, &failure, &openWrite);
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        state.SetIterationTime(open.shownSeconds);
    }
    reportBurst(state, count, closed, open);
    state.counters["sender_write_per_message_us"] = (closedWrite + openWrite) / 2 * 1e6 / count;
}
// Realtime takes texts in one by one: 250 and 1,000 (10,000 take it longer
// than a benchmark run should).
BENCHMARK(BM_BurstThroughRealtime)->Arg(250)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A desktop session's notification server for the notified burst: a bus of
// the bench's own and a recording server answering from a thread of its own,
// as a server process would; the program's own notification service talks
// to it through the real plugin, its id map in the data folder.
struct NotificationSession {
    yorv::test::PrivateSessionBus bus;
    QThread serverThread;
    std::unique_ptr<yorv::test::RecordingNotificationServer> server;
    std::shared_ptr<yorv::platform::LocalNotifications> local;
    QString error;

    bool start(const QString& dataDir)
    {
        if (!bus.start()) {
            error = bus.errorText();
            return false;
        }
        server = std::make_unique<yorv::test::RecordingNotificationServer>();
        serverThread.start();
        server->moveToThread(&serverThread);
        // Registered from its own thread, where its answers and signals go out.
        bool served = false;
        QMetaObject::invokeMethod(server.get(), [&] { served = bus.serveNotifications(*server); }, Qt::BlockingQueuedConnection);
        if (!served) {
            error = bus.errorText();
            return false;
        }
        local = std::make_shared<yorv::plugins::FreedesktopNotifications>(
            bus.connect(QStringLiteral("bench")),
            std::make_shared<yorv::plugins::JsonPreferences>(QDir(dataDir).filePath(QStringLiteral("notification_ids.json"))));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::LocalNotifications>(local);
        return true;
    }
    int shownCount()
    {
        int count = 0;
        QMetaObject::invokeMethod(server.get(), [&] { count = int(server->shown.size()); }, Qt::BlockingQueuedConnection);
        return count;
    }
    ~NotificationSession()
    {
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::LocalNotifications>();
        local.reset();
        // The server goes in its own thread, as it came.
        if (server && serverThread.isRunning())
            QMetaObject::invokeMethod(
                server.get(),
                [this] {
                    bus.stopServingNotifications();
                    server.reset();
                },
                Qt::BlockingQueuedConnection);
        serverThread.quit();
        serverThread.wait();
    }
};

// The same 1,000 texts by realtime into a conversation that is not on screen
// (each one notified through the desktop's notification server) and into
// the open one (each marked read), side by side in one run: the notified
// burst's time over the read one's.
void BM_NotifiedBurstAgainstReadBurst(benchmark::State& state)
{
    Setup* s = realtimeSetup(state);
    if (!s)
        return;
    NotificationSession notifications;
    if (!notifications.start(s->dirs.filePath(QStringLiteral("b")))) {
        state.SkipWithError(("no notification server: " + notifications.error.toStdString()).c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    BurstFigures read;
    BurstFigures notified;
    double writeSeconds = 0;
    int shown = 0;
    for (auto _ : state) {
        QString failure;
        read = realtimeBurst(s, count, true, &failure, &writeSeconds);
        const int before = notifications.shownCount();
        if (failure.isEmpty())
            notified = realtimeBurst(s, count, false, &failure, &writeSeconds);
        if (failure.isEmpty() && !yorv::bench::spinUntil([&] { return notifications.shownCount() - before > count; }, 60000))
            failure = QStringLiteral("the notifications did not all reach the server");
        shown = notifications.shownCount() - before;
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        state.SetIterationTime(notified.shownSeconds);
    }
    state.counters["messages"] = count;
    state.counters["read_per_message_us"] = read.shownSeconds * 1e6 / count;
    state.counters["notified_per_message_us"] = notified.shownSeconds * 1e6 / count;
    state.counters["notified_over_read"] = notified.shownSeconds / read.shownSeconds;
    state.counters["read_settled_per_message_us"] = read.settledSeconds * 1e6 / count;
    state.counters["notified_settled_per_message_us"] = notified.settledSeconds * 1e6 / count;
    state.counters["settled_notified_over_read"] = notified.settledSeconds / read.settledSeconds;
    state.counters["notifications_shown"] = shown;
}
BENCHMARK(BM_NotifiedBurstAgainstReadBurst)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int result = yorv::bench::runBenchmarks(argc, argv);
    g_setup.reset();
    return result;
}
