// Message list benchmarks, each against the store's own query for the same
// rows, measured in the same run:
//  - opening a 10,000-message conversation: the store query, setMessages and
//    the first layout and paint of the visible rows, vs the query alone;
//  - one incoming message added to the open 10,000-message list: the model
//    insert with the list's new layout and paint, vs the store's query for
//    that one row.

#include "database/app_database.h"
#include "services/database_service.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 10000;

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

MessagesCompanion row(const QString& chat, const QString& sender, qint64 sequence)
{
    MessagesCompanion c = messagesInsert(uuid(), chat, sender, QStringLiteral("text"), QStringLiteral("read"),
                                         QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    const DateTime at = DateTime::fromMillisecondsSinceEpoch(DateTime::nowUtc().millisecondsSinceEpoch() -
                                                             (kRows - sequence) * 60'000);
    c.content = sequence % 7 == 0
                    ? QStringLiteral("A longer message that wraps over two or three lines in the bubble, the way "
                                     "people write when they explain something. ")
                    : QStringLiteral("A message of ordinary length, about as long as people write them.");
    c.createdAt = at;
    c.updatedAt = at;
    c.serverTimestamp = at;
    c.sequenceNumber = sequence;
    return c;
}

// A store with one conversation of 10,000 messages from two people.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<DatabaseService> service;
    QString chat = uuid();
    QString me = uuid();
    QString peer = uuid();

    Store()
    {
        db = std::make_unique<AppDatabase>(dir.filePath(QStringLiteral("yorv_chat.db")));
        service = std::make_unique<DatabaseService>(*db);
        const QString chatId = chat, a = me, b = peer;
        yorv::test::runTask(db->transaction([chatId, a, b](DatabaseSession& s) {
            for (int i = 1; i <= kRows; ++i)
                s.sendMessage(row(chatId, i % 3 ? b : a, i));
        }));
    }

    QList<Message> all() { return yorv::test::runTask(service->getMessagesForChat(chat, kRows)); }
};

// The view laid out and its visible rows painted, as on the first frame.
void firstFrame(MessageListView& view)
{
    view.listView()->doItemsLayout();
    QPixmap frame = view.listView()->viewport()->grab();
    benchmark::DoNotOptimize(frame);
}

void BM_OpenTenThousandMessageConversation(benchmark::State& state)
{
    Store store;
    double total = 0;
    double queryTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const QList<Message> baseline = store.all();
        queryTotal += since(start);
        benchmark::DoNotOptimize(baseline.size());

        MessageListView view;
        view.resize(480, 800);
        view.setCurrentUserId(store.me);
        view.show();
        start = Clock::now();
        const QList<Message> rows = store.all();
        view.setMessages(rows);
        firstFrame(view);
        total += since(start);
        if (view.model()->rowCount() != kRows || view.listView()->offsetFromBottom() != 0)
            state.SkipWithError("not opened at the newest message");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = total / n * 1e3;
    state.counters["store_query_ms"] = queryTotal / n * 1e3;
    state.counters["ratio"] = total / queryTotal;
}
BENCHMARK(BM_OpenTenThousandMessageConversation)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AddIncomingMessageToOpenList(benchmark::State& state)
{
    Store store;
    QList<Message> rows = store.all();
    MessageListView view;
    view.resize(480, 800);
    view.setCurrentUserId(store.me);
    view.show();
    view.setMessages(rows);
    firstFrame(view);

    qint64 sequence = kRows;
    double total = 0;
    double queryTotal = 0;
    for (auto _ : state) {
        const MessagesCompanion incoming = row(store.chat, store.peer, ++sequence);
        yorv::test::runTask(store.db->sendMessage(incoming));
        auto start = Clock::now();
        const std::optional<Message> stored = yorv::test::runTask(store.service->getMessageById(incoming.id.get()));
        queryTotal += since(start);
        if (!stored) {
            state.SkipWithError("row not stored");
            break;
        }
        start = Clock::now();
        rows.prepend(*stored);
        view.setMessages(rows);
        firstFrame(view);
        total += since(start);
    }
    if (view.model()->rowCount() != rows.size() || view.listView()->offsetFromBottom() != 0)
        state.SkipWithError("the new row is not shown at the bottom");
    const double n = static_cast<double>(state.iterations());
    state.counters["insert_us"] = total / n * 1e6;
    state.counters["store_query_one_us"] = queryTotal / n * 1e6;
    state.counters["ratio"] = total / queryTotal;
}
BENCHMARK(BM_AddIncomingMessageToOpenList)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
