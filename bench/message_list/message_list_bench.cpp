// Message list benchmarks over a real store of one 10,000-message
// conversation, each against a bare baseline measured in the same run:
//  - opening: the conversation's window read, the model, the first layout and
//    paint, against the bare SELECT of all the conversation's full rows;
//  - one incoming message into the open conversation: from the committed
//    store write to the row laid out and painted (the window re-reads the one
//    row written), against the store's query of that one row; also the model
//    and view alone with all 10,000 rows loaded;
//  - scrolling from the newest to the oldest message and back a screen at a
//    time, older pages read ahead of the scroll: the 99th percentile of the
//    frames (steps and pages landing), against a bare paint of the view.

#include "database/app_database.h"
#include "database/message_window.h"
#include "services/database_service.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 10000;

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Runs events until done() holds, waking as soon as an event arrives (a
// sleeping wait would be measured too); false after the deadline.
bool spinUntil(const std::function<bool()>& done, int deadlineMs = 60000)
{
    QTimer wake;
    wake.start(20);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > deadlineMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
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

// The conversation on screen the way the conversation screen shows it.
struct OpenConversation {
    std::unique_ptr<MessageWindow> window;
    MessageListView view;

    explicit OpenConversation(Store& store)
    {
        view.resize(480, 800);
        view.setCurrentUserId(store.me);
        view.show();
        window = std::make_unique<MessageWindow>(store.db.get(), store.chat);
        QObject::connect(window.get(), &MessageWindow::changed, &view, [this](const MessageWindowChange& change) {
            view.applyStoredChanges(change.upserted, change.removed);
            view.showRows();
        });
        QObject::connect(&view, &MessageListView::olderMessagesWanted, window.get(), &MessageWindow::loadOlder);
        QObject::connect(&view, &MessageListView::fewerMessagesWanted, window.get(), &MessageWindow::keepNewest);
    }
};

// The view laid out and its visible rows painted, as on a frame.
void frame(MessageListView& view)
{
    view.listView()->doItemsLayout();
    QPixmap pixels = view.listView()->viewport()->grab();
    benchmark::DoNotOptimize(pixels);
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

        start = Clock::now();
        OpenConversation open(store);
        open.window->start();
        if (!spinUntil([&] { return open.window->isLoaded(); })) {
            state.SkipWithError("the window did not load");
            break;
        }
        frame(open.view);
        total += since(start);
        if (open.view.listView()->offsetFromBottom() != 0 || !open.window->hasOlder())
            state.SkipWithError("not opened at the newest message");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = total / n * 1e3;
    state.counters["bare_select_all_ms"] = queryTotal / n * 1e3;
    state.counters["ratio"] = total / queryTotal;
}
BENCHMARK(BM_OpenTenThousandMessageConversation)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AddIncomingMessageToOpenConversation(benchmark::State& state)
{
    Store store;
    OpenConversation open(store);
    open.window->start();
    spinUntil([&] { return open.window->isLoaded(); });
    frame(open.view);

    qint64 sequence = kRows;
    double total = 0;
    double queryTotal = 0;
    for (auto _ : state) {
        const MessagesCompanion incoming = row(store.chat, store.peer, ++sequence);
        const int before = open.view.model()->rowCount();
        yorv::test::runTask(store.db->sendMessage(incoming));
        auto start = Clock::now();
        const bool shown = spinUntil([&] { return open.view.model()->rowOfId(incoming.id.get()) >= 0; });
        frame(open.view);
        total += since(start);
        if (!shown || open.view.model()->rowCount() > before + 1) {
            state.SkipWithError("the new row was not shown");
            break;
        }
        start = Clock::now();
        const std::optional<Message> stored = yorv::test::runTask(store.service->getMessageById(incoming.id.get()));
        queryTotal += since(start);
        benchmark::DoNotOptimize(stored);
    }
    if (open.view.listView()->offsetFromBottom() != 0)
        state.SkipWithError("the new rows are not shown at the bottom");
    const double n = static_cast<double>(state.iterations());
    state.counters["insert_us"] = total / n * 1e6;
    state.counters["store_query_one_us"] = queryTotal / n * 1e6;
    state.counters["ratio"] = total / queryTotal;
    state.counters["rows_held"] = open.view.model()->rowCount();
}
BENCHMARK(BM_AddIncomingMessageToOpenConversation)->Unit(benchmark::kMicrosecond)->Iterations(500);

// The model and view alone with every one of the 10,000 rows loaded (as
// after scrolling to the oldest): one row added at the bottom.
void BM_AddIncomingMessageToFullyLoadedList(benchmark::State& state)
{
    Store store;
    MessageListView view;
    view.resize(480, 800);
    view.setCurrentUserId(store.me);
    view.show();
    view.setMessages(store.all());
    frame(view);
    qint64 sequence = kRows;
    double total = 0;
    double queryTotal = 0;
    for (auto _ : state) {
        const MessagesCompanion incoming = row(store.chat, store.peer, ++sequence);
        yorv::test::runTask(store.db->sendMessage(incoming));
        auto start = Clock::now();
        const std::optional<Message> stored = yorv::test::runTask(store.service->getMessageById(incoming.id.get()));
        queryTotal += since(start);
        start = Clock::now();
        view.applyStoredChanges({*stored}, {});
        frame(view);
        total += since(start);
    }
    if (view.model()->rowCount() != kRows + state.iterations())
        state.SkipWithError("rows missing");
    const double n = static_cast<double>(state.iterations());
    state.counters["insert_us"] = total / n * 1e6;
    state.counters["store_query_one_us"] = queryTotal / n * 1e6;
    state.counters["ratio"] = total / queryTotal;
}
BENCHMARK(BM_AddIncomingMessageToFullyLoadedList)->Unit(benchmark::kMicrosecond)->Iterations(200);

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<qsizetype>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values.at(std::clamp<qsizetype>(at, 0, values.size() - 1));
}

// Every frame the list gives while the user scrolls: a step of one screen
// (the bar moved, rows coming near measured, laid out and painted) and each
// older page landing (the model takes it, lays out and paints). A step does
// not wait for the store: older pages are asked for ahead of the scroll and
// land between steps as a real event loop delivers them; only when the step
// stands at the top of the rows held with a page still on its way does the
// scroll wait, which is counted as a stall.
void BM_ScrollToOldestAndBack(benchmark::State& state)
{
    Store store;
    QList<double> frames;
    QList<double> landingFrames;
    double paintTotal = 0;
    int paints = 0;
    int stalls = 0;
    int landings = 0;
    for (auto _ : state) {
        std::unique_ptr<MessageWindow> window = std::make_unique<MessageWindow>(store.db.get(), store.chat);
        MessageListView view;
        view.resize(480, 800);
        view.setCurrentUserId(store.me);
        view.show();
        QObject::connect(window.get(), &MessageWindow::changed, &view, [&](const MessageWindowChange& change) {
            const auto start = Clock::now();
            view.applyStoredChanges(change.upserted, change.removed);
            view.showRows();
            frame(view);
            frames.append(since(start));
            landingFrames.append(frames.last());
            ++landings;
        });
        QObject::connect(&view, &MessageListView::olderMessagesWanted, window.get(), &MessageWindow::loadOlder);
        QObject::connect(&view, &MessageListView::fewerMessagesWanted, window.get(), &MessageWindow::keepNewest);
        window->start();
        spinUntil([&] { return window->isLoaded(); });
        frames.clear();
        landingFrames.clear();
        landings = 0;
        QScrollBar* bar = view.listView()->verticalScrollBar();
        const auto step = [&](int direction) {
            const auto start = Clock::now();
            bar->setValue(bar->value() + direction * bar->pageStep());
            frame(view);
            frames.append(since(start));
            // What has arrived meanwhile is delivered, as between frames.
            QCoreApplication::processEvents();
        };
        while (bar->value() > 0 || window->hasOlder()) {
            if (bar->value() == 0 && window->isLoadingOlder()) {
                ++stalls;
                spinUntil([&] { return !window->isLoadingOlder(); });
                continue;
            }
            step(-1);
        }
        const bool reachedOldest = view.model()->rowCount() == kRows;
        while (bar->value() < bar->maximum())
            step(1);
        if (!reachedOldest) {
            state.SkipWithError("the oldest message was not reached");
            break;
        }
        const auto start = Clock::now();
        QPixmap pixels = view.listView()->viewport()->grab();
        benchmark::DoNotOptimize(pixels);
        paintTotal += since(start);
        ++paints;
    }
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["pages_landed"] = landings;
    state.counters["stalls"] = stalls;
    state.counters["frame_p99_ms"] = percentile(frames, 0.99) * 1e3;
    state.counters["frame_p50_ms"] = percentile(frames, 0.5) * 1e3;
    state.counters["frame_max_ms"] = percentile(frames, 1.0) * 1e3;
    state.counters["landing_p99_ms"] = percentile(landingFrames, 0.99) * 1e3;
    state.counters["bare_paint_ms"] = paints ? paintTotal / paints * 1e3 : 0;
}
BENCHMARK(BM_ScrollToOldestAndBack)->Unit(benchmark::kMillisecond)->Iterations(1);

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
