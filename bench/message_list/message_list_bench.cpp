// Message list benchmarks over a real store of one 10,000-message
// conversation, each against a bare baseline measured in the same run:
//  - opening: the conversation's window read, the model, the first layout and
//    paint, against the bare SELECT of all the conversation's full rows;
//  - one incoming message into the open conversation: from the committed
//    store write to the row laid out and painted (the window re-reads the one
//    row written), against the store's query of that one row; also the model
//    and view alone with all 10,000 rows loaded;
//  - scrolling from the newest to the oldest message and back a screen at a
//    time, older pages read ahead of the scroll: the 99th percentile and the
//    slowest of the frames (steps, pages landing, rows let go), in wall time
//    and in the interface thread's own time, against a bare paint of the
//    view.

#include "bench/support/bench_support.h"
#include "database/app_database.h"
#include "database/message_window.h"
#include "services/store/database_service.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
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

// Paints the list's viewport into one image kept from frame to frame, the
// way a window's backing store is kept: a fresh picture each frame would
// measure the allocator's pages rather than the list.
void paintViewport(MessageListView& view)
{
    static QImage backing;
    QWidget* viewport = view.listView()->viewport();
    const qreal ratio = viewport->devicePixelRatioF();
    const QSize pixels = viewport->size() * ratio;
    if (backing.size() != pixels) {
        backing = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        backing.setDevicePixelRatio(ratio);
    }
    viewport->render(&backing);
    benchmark::DoNotOptimize(backing.constBits());
}

// The view laid out and its visible rows painted, as on a frame.
void frame(MessageListView& view)
{
    view.listView()->doItemsLayout();
    paintViewport(view);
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

// The interface thread's own processor time: what a frame costs however
// loaded the machine is (its wall time also holds the time other programs
// took the processor away).
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The frames of a scroll, in wall time and in the thread's own time.
struct FrameLog {
    struct Mark {
        Clock::time_point wall = Clock::now();
        double thread = threadSeconds();
    };

    QList<double> wall;
    QList<double> thread;
    QList<double> landings;
    // Turns of the event loop that brought nothing in are no frame of the
    // list's, but the slowest of them still counts as the slowest frame.
    double slowestOtherTurn = 0;

    void add(const Mark& start, bool landing)
    {
        wall.append(since(start.wall));
        thread.append(threadSeconds() - start.thread);
        if (landing)
            landings.append(wall.last());
    }
    void clear() { *this = FrameLog(); }
};

// Every frame the list gives while the user scrolls: a step of one screen
// (the bar moved, rows coming near measured, laid out and painted) and each
// turn of the event loop that brings older rows in or lets them go (the
// window takes the page, the model and the view take it, the view is
// painted). A step does not wait for the store: older pages are asked for
// ahead of the scroll and land between steps as a real event loop delivers
// them; only when the step stands at the top of the rows held with a page
// still on its way does the scroll wait, which is counted as a stall.
void BM_ScrollToOldestAndBack(benchmark::State& state)
{
    Store store;
    FrameLog frames;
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
            view.applyStoredChanges(change.upserted, change.removed);
            view.showRows();
            frame(view);
            ++landings;
        });
        QObject::connect(&view, &MessageListView::olderMessagesWanted, window.get(), &MessageWindow::loadOlder);
        QObject::connect(&view, &MessageListView::fewerMessagesWanted, window.get(), &MessageWindow::keepNewest);
        window->start();
        spinUntil([&] { return window->isLoaded(); });
        frames.clear();
        landings = 0;
        QScrollBar* bar = view.listView()->verticalScrollBar();
        // Delivers what has arrived, as between frames: a turn that brought
        // rows in or let them go is a frame of its own.
        const auto deliver = [&] {
            const int before = landings;
            const FrameLog::Mark start;
            QCoreApplication::processEvents();
            if (landings != before)
                frames.add(start, true);
            else
                frames.slowestOtherTurn = std::max(frames.slowestOtherTurn, since(start.wall));
        };
        const auto step = [&](int direction) {
            const FrameLog::Mark start;
            bar->setValue(bar->value() + direction * bar->pageStep());
            frame(view);
            frames.add(start, false);
            deliver();
        };
        QElapsedTimer deadline;
        deadline.start();
        const auto late = [&] { return deadline.elapsed() > 120000; };
        while ((bar->value() > 0 || window->hasOlder()) && !late()) {
            if (bar->value() == 0 && window->isLoadingOlder()) {
                // Polled rather than waited for, so that the turn that
                // delivers the page is timed from its start.
                ++stalls;
                while (window->isLoadingOlder() && !late())
                    deliver();
                continue;
            }
            step(-1);
        }
        const bool reachedOldest = view.model()->rowCount() == kRows;
        while (bar->value() < bar->maximum() && !late())
            step(1);
        // The rows let go once back at the newest message.
        while (view.model()->rowCount() > MessageWindow::kPageSize * 2 && !late())
            deliver();
        if (!reachedOldest || late()) {
            state.SkipWithError("the oldest message was not reached, or the list did not let go of it");
            break;
        }
        const auto start = Clock::now();
        paintViewport(view);
        paintTotal += since(start);
        ++paints;
    }
    state.counters["frames"] = static_cast<double>(frames.wall.size());
    state.counters["pages_landed"] = landings;
    state.counters["stalls"] = stalls;
    state.counters["frame_p99_ms"] = percentile(frames.wall, 0.99) * 1e3;
    state.counters["frame_p50_ms"] = percentile(frames.wall, 0.5) * 1e3;
    state.counters["frame_max_ms"] = std::max(percentile(frames.wall, 1.0), frames.slowestOtherTurn) * 1e3;
    state.counters["frame_thread_p99_ms"] = percentile(frames.thread, 0.99) * 1e3;
    state.counters["frame_thread_max_ms"] = percentile(frames.thread, 1.0) * 1e3;
    state.counters["landing_p99_ms"] = percentile(frames.landings, 0.99) * 1e3;
    state.counters["bare_paint_ms"] = paints ? paintTotal / paints * 1e3 : 0;
}
BENCHMARK(BM_ScrollToOldestAndBack)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
