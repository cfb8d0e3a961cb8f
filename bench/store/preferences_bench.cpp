// Preferences benchmarks at the size a start with 5,000 new conversations
// leaves behind (three notification entries per conversation, 15,000 in all):
//  - one change of a page's notification entries (100 conversations' lines,
//    ids and summary in one edit) vs a bare checked replace of a file of the
//    same size (ratio): what a change costs beyond the copy and the synced
//    write it cannot do without (beyond_bare_ms), at 500 conversations and
//    at 5,000, where it should be the same;
//  - the heap the preferences hold once they have read that file and
//    written one change to it, as a running messenger holds them, vs the
//    size of the file (ratio); and their first read of it vs the file read
//    and parsed whole (read_ratio).

#include "bench/support/bench_support.h"
#include "platform/file_replacement.h"
#include "plugins/preferences/json_preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using yorv::plugins::JsonPreferences;

constexpr int kConversations = 5000;
constexpr int kPage = 100;

QString messagesKey(const QString& id) { return QStringLiteral("notification_messages_") + id; }
QString idsKey(const QString& id) { return QStringLiteral("notification_ids_") + id; }
QString summaryKey(const QString& id) { return QStringLiteral("notification_summary_") + id; }

// A preferences file as the notifications leave it: each conversation with
// one line, one notification id and its summary id.
QStringList fillNotificationEntries(JsonPreferences& prefs, int count)
{
    QStringList conversations;
    for (int i = 0; i < count; ++i)
        conversations << QUuid::createUuid().toString(QUuid::WithoutBraces);
    prefs.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (int i = 0; i < count; ++i) {
            const QString& id = conversations.at(i);
            edit.setStringList(messagesKey(id), {QStringLiteral("Sender %1: the first message of the conversation").arg(i)});
            edit.setStringList(idsKey(id), {QString::number(100000 + i)});
            edit.setString(summaryKey(id), QString::number(200000 + i));
        }
    });
    return conversations;
}

qint64 fileSize(const QString& path) { return QFile(path).size(); }

// The heap in use, in bytes.
double heapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// One page of received rows as the notifications record it: a line and an
// id appended to each of 100 conversations' lists, the summary set again.
void recordPage(JsonPreferences& prefs, const QStringList& conversations, int page)
{
    prefs.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (int i = 0; i < kPage; ++i) {
            const QString& id = conversations.at((page * kPage + i) % conversations.size());
            QStringList lines = edit.getStringList(messagesKey(id)).value_or(QStringList());
            lines << QStringLiteral("Sender: message %1").arg(page);
            edit.setStringList(messagesKey(id), lines);
            QStringList ids = edit.getStringList(idsKey(id)).value_or(QStringList());
            ids << QString::number(300000 + page);
            edit.setStringList(idsKey(id), ids);
            edit.setString(summaryKey(id), QString::number(200000 + i));
        }
    });
}

void BM_PreferencesPageOfNotificationEntries(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    JsonPreferences prefs(path);
    const int count = static_cast<int>(state.range(0));
    const QStringList conversations = fillNotificationEntries(prefs, count);
    const QString barePath = dir.filePath(QStringLiteral("bare.json"));
    double total = 0;
    double bareTotal = 0;
    int page = 0;
    for (auto _ : state) {
        const int writesBefore = prefs.writeCount();
        const auto start = Clock::now();
        recordPage(prefs, conversations, page++);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (prefs.writeCount() != writesBefore + 1)
            state.SkipWithError("the page was not written once");
        // The bare floor: the same number of bytes, copied and replaced.
        const QByteArray bytes(fileSize(path), 'x');
        const auto bareStart = Clock::now();
        yorv::platform::replaceFileContents(barePath, QByteArray(bytes.constData(), bytes.size()));
        bareTotal += std::chrono::duration<double>(Clock::now() - bareStart).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["entries"] = 3.0 * count;
    state.counters["file_kib"] = static_cast<double>(fileSize(path)) / 1024.0;
    state.counters["page_write_ms"] = total / n * 1e3;
    state.counters["bare_replace_ms"] = bareTotal / n * 1e3;
    // What the change costs beside the replace: the same at every size.
    state.counters["beyond_bare_ms"] = (total - bareTotal) / n * 1e3;
    state.counters["ratio"] = total / bareTotal;
}
BENCHMARK(BM_PreferencesPageOfNotificationEntries)
    ->ArgName("conversations")
    ->Arg(500)
    ->Arg(kConversations)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_PreferencesHeldWithTheFileReadAndWritten(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        JsonPreferences writer(path);
        fillNotificationEntries(writer, kConversations);
    }
    double held = 0;
    double readTotal = 0;
    double firstChangeTotal = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        const double before = heapBytes();
        auto prefs = std::make_unique<JsonPreferences>(path);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(prefs->containsKey(QStringLiteral("theme_mode")));
        readTotal += std::chrono::duration<double>(Clock::now() - start).count();
        const auto firstChange = Clock::now();
        const bool set = prefs->setString(QStringLiteral("theme_mode"), QStringLiteral("dark"));
        firstChangeTotal += std::chrono::duration<double>(Clock::now() - firstChange).count();
        if (!set || !prefs->remove(QStringLiteral("theme_mode")))
            state.SkipWithError("the preferences were not written");
        held = heapBytes() - before;
        prefs.reset();
        // The bare floor of a read: the file read and parsed whole.
        const auto bareStart = Clock::now();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            state.SkipWithError("the file cannot be read");
        benchmark::DoNotOptimize(QJsonDocument::fromJson(file.readAll()).object().size());
        bareTotal += std::chrono::duration<double>(Clock::now() - bareStart).count();
    }
    const double n = static_cast<double>(state.iterations());
    const double file = static_cast<double>(fileSize(path));
    state.counters["entries"] = 3.0 * kConversations;
    state.counters["file_mib"] = file / 1048576.0;
    state.counters["held_mib"] = held / 1048576.0;
    state.counters["ratio"] = held / file;
    state.counters["read_ms"] = readTotal / n * 1e3;
    state.counters["bare_parse_ms"] = bareTotal / n * 1e3;
    state.counters["read_ratio"] = readTotal / bareTotal;
    // The first change after the read, its synced replace included.
    state.counters["first_change_ms"] = firstChangeTotal / n * 1e3;
}
BENCHMARK(BM_PreferencesHeldWithTheFileReadAndWritten)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
