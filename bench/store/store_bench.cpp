// Store benchmarks, each against a bare SQLite baseline measured in the same run:
//  - storing an incoming message (row, chat preview, unread count in one
//    transaction through the database worker) vs one prepared INSERT of the
//    row into the same schema (ratio), and into the bare table without its
//    indexes (ratio_vs_table_only), both with the same syncing: "/synced" as
//    a received message is stored (its commit synced to the disk, as every
//    bare insert is at synchronous = FULL), "/unsynced" as the store's other
//    writes are (synchronous = NORMAL on both sides);
//  - the first emission of the watched message list of a 10,000-message
//    conversation vs stepping the same rows with a bare prepared SELECT.

#include "bench/support/bench_support.h"
#include "database/app_database.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

MessagesCompanion incoming(const QString& chat, const QString& sender, qint64 sequence)
{
    MessagesCompanion c = messagesInsert(uuid(), chat, sender, QStringLiteral("text"), QStringLiteral("delivered"),
                                         QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    const DateTime now = DateTime::nowUtc();
    c.content = QStringLiteral("A message of ordinary length, about as long as people write them.");
    c.isForwarded = false;
    c.isEdited = false;
    c.isDeleted = false;
    c.deletedForEveryone = false;
    c.isStarred = false;
    c.isSystemMessage = false;
    c.forwardCount = qint64(0);
    c.isEncrypted = true;
    c.createdAt = now;
    c.updatedAt = now;
    c.serverTimestamp = now;
    c.sequenceNumber = sequence;
    return c;
}

void exec(sqlite3* db, const char* sql)
{
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Seconds per bare prepared insert of a message row, autocommitted, into a
// file with the same settings: with the store's schema and its indexes, or
// into the bare table alone; each commit synced or not.
double bareInsertSeconds(const QString& path, int count, bool withIndexes, bool synced)
{
    if (withIndexes) {
        AppDatabase schema(path); // creates the schema, then lets go of the file
        yorv::test::runTask(schema.getCurrentUser());
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, synced ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    exec(db, "PRAGMA cache_size = 10000");
    exec(db, MessagesTable().createTableSql().toUtf8().constData());
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, conversation_id, sender_id, type, content, status, reactions, "
                       "mentions, link_previews, created_at, updated_at, sequence_number) "
                       "VALUES (?, ?, ?, 'text', ?, 'delivered', '{}', '[]', '[]', ?, ?, ?)",
                       -1, &stmt, nullptr);
    const QByteArray chat = uuid().toUtf8();
    const QByteArray sender = uuid().toUtf8();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const QByteArray id = uuid().toUtf8();
        const QByteArray now = DateTime::nowUtc().toSqlText().toUtf8();
        sqlite3_bind_text(stmt, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, chat.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, sender.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, "A message of ordinary length, about as long as people write them.", -1,
                          SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, now.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 6, now.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 7, i);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return seconds / count;
}

void BM_StoreIncomingMessage(benchmark::State& state)
{
    const bool synced = state.range(0) != 0;
    const int bareCount = synced ? 1000 : 3000;
    QTemporaryDir dir;
    const double bare = bareInsertSeconds(dir.filePath(QStringLiteral("bare.db")), bareCount, true, synced);
    const double bareTable = bareInsertSeconds(dir.filePath(QStringLiteral("bare_table.db")), bareCount, false, synced);
    AppDatabase db(dir.filePath(QStringLiteral("yorv_chat.db")));
    const QString chat = uuid();
    const QString sender = uuid();
    ChatsCompanion row = chatsInsert(chat, QStringLiteral("direct"), QStringLiteral("[]"), QStringLiteral("{}"),
                                     QStringLiteral("[]"), QStringLiteral("{}"));
    yorv::test::runTask(db.createChat(row));
    qint64 sequence = 0;
    double total = 0;
    for (auto _ : state) {
        const MessagesCompanion message = incoming(chat, sender, ++sequence);
        // As the store writes a message arriving from a peer.
        const auto arrival = [message, chat, sender](DatabaseSession& s) {
            s.sendMessage(message);
            s.updateChatForArrival(chat, message.id.get(), message.content.get(), sender,
                                   message.createdAt.get(), true);
        };
        const auto start = Clock::now();
        if (synced)
            yorv::test::runTask(db.durableTransaction(arrival));
        else
            yorv::test::runTask(db.transaction(arrival));
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double perOp = total / static_cast<double>(state.iterations());
    state.counters["store_us"] = perOp * 1e6;
    state.counters["bare_insert_us"] = bare * 1e6;
    state.counters["ratio"] = perOp / bare;
    state.counters["bare_table_only_us"] = bareTable * 1e6;
    state.counters["ratio_vs_table_only"] = perOp / bareTable;
}
BENCHMARK(BM_StoreIncomingMessage)->ArgName("synced")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(3000);

double bareSelectSeconds(const QString& path, const QString& chat)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 "
                       "ORDER BY sequence_number DESC, created_at DESC",
                       -1, &stmt, nullptr);
    const QByteArray chatId = chat.toUtf8();
    const auto start = Clock::now();
    sqlite3_bind_text(stmt, 1, chatId.constData(), -1, SQLITE_TRANSIENT);
    qint64 bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(stmt); ++i)
            bytes += sqlite3_column_bytes(stmt, i);
    benchmark::DoNotOptimize(bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return seconds;
}

void BM_FirstEmissionOfTenThousandMessages(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("yorv_chat.db"));
    AppDatabase db(path);
    const QString chat = uuid();
    const QString sender = uuid();
    yorv::test::runTask(db.transaction([chat, sender](DatabaseSession& s) {
        for (int i = 1; i <= 10000; ++i)
            s.sendMessage(incoming(chat, sender, i));
    }));
    double total = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        bareTotal += bareSelectSeconds(path, chat);
        std::optional<qsizetype> size;
        const auto start = Clock::now();
        auto sub = db.watchMessagesForChat(chat).listen(nullptr, [&](const QList<Message>& rows) { size = rows.size(); });
        yorv::test::waitUntil([&] { return size.has_value(); });
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (size != 10000)
            state.SkipWithError("wrong row count");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_emission_ms"] = total / n * 1e3;
    state.counters["bare_select_ms"] = bareTotal / n * 1e3;
    state.counters["ratio"] = total / bareTotal;
}
BENCHMARK(BM_FirstEmissionOfTenThousandMessages)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
