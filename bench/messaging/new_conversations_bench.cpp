// New conversations caught up at start. n contacts have each opened a
// conversation with B and written one text while B's messenger was closed;
// then B starts: its message service initialises (realtime channel, catch-up)
// with the conversation list on screen. Timed from that start until every
// text is stored and every conversation is listed with its text, and on
// until every text's delivery is acknowledged; counted up to then: the
// requests B made (from the loopback backend's own request log), the
// writes of B's vault and preferences file, and B's resident memory.
//
// Each case runs in processes of its own, as a user meets it: one makes the
// accounts (B with its keys in the real vault, the n contacts each with its
// own key, conversation and text, written through clients of their own) and
// ends; a second process starts on the same data folder and is timed. B's
// data folder holds the real preferences file and the real vault (its
// master key in a file of the folder instead of the keychain).
//
// n = 25 against n = 400, and against n = 2,000 (more conversations than
// one answer of the backend holds), each against a backend of its own,
// in turn three times (YORV_NEW_CONVERSATIONS_RUNS): the medians and their
// ratios are the figures. Linear growth means time and requests within the
// scale (16 and 80 times): time_ratio_over_scale at or below 1.

#include "bench/support/bench_support.h"
#include "messaging_bench_support.h"

#include "backend/supabase_client.h"
#include "models/encrypted_data.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_screen.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "services/store/database_service.h"
#include "tests/plugins/fixed_master_key.h"
#include "tests/support/local_backend_process.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kFillersAtOnce = 8;
constexpr int kCaseDeadlineMs = 20 * 60 * 1000;
const QString kPassword = QStringLiteral("secret-pass");
const QString kText = QStringLiteral("hello from a new contact");

QString emailOf(const QString& username) { return username + QStringLiteral("@yorv.chat"); }

void answer(const QString& line)
{
    std::cout << line.toStdString() << std::endl;
}

// ---- the accounts' process and the start's process ----

struct ChildOptions {
    QString url;
    QString anonKey;
    QString data;
    QString username;
    int senders = 0;
};

std::shared_ptr<yorv::plugins::VaultSecureStorage> g_vault;
std::shared_ptr<yorv::plugins::JsonPreferences> g_preferences;

// The master key of the bench's vault: made once, kept in the data folder.
QByteArray benchMasterKey(const QString& data)
{
    QFile file(QDir(data).filePath(QStringLiteral("bench_master_key")));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray key = file.readAll();
        if (key.size() == yorv::plugins::MasterKeySource::kKeySize)
            return key;
        file.close();
    }
    const QByteArray key = CryptoPrimitives::randomBytes(yorv::plugins::MasterKeySource::kKeySize);
    if (file.open(QIODevice::WriteOnly))
        file.write(key);
    return key;
}

// This process as B's messenger on the data folder: real preferences, the
// real vault, the store in the folder.
void setUpPlatform(const QString& data)
{
    QDir().mkpath(data);
    yorv::platform::AppFolders::setOverride(data);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    g_preferences = std::make_shared<yorv::plugins::JsonPreferences>(QDir(data).filePath(QStringLiteral("preferences.json")));
    registry.provide<yorv::platform::Preferences>(g_preferences);
    g_vault = std::make_shared<yorv::plugins::VaultSecureStorage>(
        QDir(data).filePath(QStringLiteral("secure_storage.vault")),
        std::make_shared<yorv::test::FixedMasterKey>(benchMasterKey(data)));
    registry.provide<yorv::platform::SecureStorage>(g_vault);
    MessagingContext::setLifecycleStateOverride(QStringLiteral("resumed"));
}

QCoro::Task<void> initializeClient(QString url, QString anonKey)
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    co_await yorv::backend::SupabaseClient::initialize(options);
}

template <typename T>
T valueOf(yorv::backend::Result<T> result, const char* step)
{
    if (!result.ok())
        throw std::runtime_error(std::string(step) + ": " + result.error().toString().toStdString());
    return std::move(result).value();
}

// One contact: an account with a published key, a conversation with B made
// as a messenger makes one, and one text encrypted for B, all through a
// client of its own.
QCoro::Task<void> makeContact(QString url, QString anonKey, QString recipientId, QByteArray recipientKey, int index)
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    yorv::backend::SupabaseClient client(options);
    const QString username = QStringLiteral("c%1_%2").arg(index).arg(Uuid::generateV4().left(8));
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto signedUp = co_await client.auth().signUp(emailOf(username), kPassword, metadata);
    const QString me = valueOf(std::move(signedUp), "sign-up").user.id;

    const QJsonObject profile{{QStringLiteral("id"), me},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), QStringLiteral("Contact %1").arg(index)}};
    const yorv::backend::QueryBuilder profileInsert = client.from(QStringLiteral("profiles")).insert(profile);
    valueOf(co_await profileInsert.execute(), "profile");

    const QByteArray privateKey = CryptoPrimitives::generatePrivateKey();
    const QJsonObject key{{QStringLiteral("key_id"), Uuid::generateV4()},
                          {QStringLiteral("user_id"), me},
                          {QStringLiteral("public_key"),
                           CryptoPrimitives::toBase64(CryptoPrimitives::publicKeyFromPrivate(privateKey))},
                          {QStringLiteral("key_version"), 1},
                          {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
                          {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                          {QStringLiteral("is_active"), true},
                          {QStringLiteral("key_type"), QStringLiteral("master")}};
    const yorv::backend::QueryBuilder keyInsert = client.from(QStringLiteral("user_public_keys")).insert(key);
    valueOf(co_await keyInsert.execute(), "key");

    const QJsonObject conversation{{QStringLiteral("is_group"), false}, {QStringLiteral("name"), QJsonValue::Null}};
    const yorv::backend::QueryBuilder conversationInsert =
        client.from(QStringLiteral("conversations")).insert(conversation).select(QStringLiteral("id")).single();
    const QString conversationId =
        valueOf(co_await conversationInsert.execute(), "conversation").object().value(QStringLiteral("id")).toString();
    const QJsonArray members{
        QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), me}},
        QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), recipientId}}};
    const yorv::backend::QueryBuilder membersInsert = client.from(QStringLiteral("participants")).insert(members);
    valueOf(co_await membersInsert.execute(), "participants");

    const QByteArray shared = CryptoPrimitives::ecdhSharedX(privateKey, recipientKey);
    const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
    const EncryptedData sealed{CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(shared, nonce, kText.toUtf8())),
                               CryptoPrimitives::toBase64(nonce), std::nullopt};
    const QJsonObject row{{QStringLiteral("id"), Uuid::generateV4()},
                          {QStringLiteral("conversation_id"), conversationId},
                          {QStringLiteral("sender_id"), me},
                          {QStringLiteral("content"), QString()},
                          {QStringLiteral("encrypted_content"), sealed.encrypted},
                          {QStringLiteral("encryption_metadata"), sealed.toJson()},
                          {QStringLiteral("is_encrypted"), true},
                          {QStringLiteral("message_type"), QStringLiteral("text")},
                          {QStringLiteral("status"), QStringLiteral("sent")}};
    const yorv::backend::QueryBuilder messageInsert = client.from(QStringLiteral("messages")).insert(row);
    valueOf(co_await messageInsert.execute(), "message");
}

struct FillProgress {
    int next = 0;
    int made = 0;
    int running = 0;
    QString failure;
};

QCoro::Task<void> fillWorker(ChildOptions options, QString recipientId, QByteArray recipientKey,
                             std::shared_ptr<FillProgress> progress)
{
    ++progress->running;
    while (progress->failure.isEmpty() && progress->next < options.senders) {
        const int index = progress->next++;
        try {
            co_await makeContact(options.url, options.anonKey, recipientId, recipientKey, index);
            ++progress->made;
        } catch (const std::exception& e) {
            progress->failure = QString::fromUtf8(e.what());
        }
    }
    --progress->running;
}

QCoro::Task<QByteArray> ownPublicKey(QString userId)
{
    const std::optional<QString> stored = co_await g_vault->read(EncryptionService::kPrivateKeyPrefix + userId);
    if (!stored)
        throw std::runtime_error("no private key in the vault");
    co_return CryptoPrimitives::publicKeyFromPrivate(EncryptionService::privateKeyFromBase64(*stored));
}

// B's account with its keys, signed in first a minute ago; then the contacts.
int fill(const ChildOptions& options)
{
    setUpPlatform(options.data);
    QString userId;
    QByteArray publicKey;
    try {
        userId = QCoro::waitFor(yorv::bench::signInProcessClient(options.url, options.anonKey, options.username));
        publicKey = QCoro::waitFor(ownPublicKey(userId));
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
        return 1;
    }
    MessagingContext::processDefault()->preferences()->setString(
        QStringLiteral("first_login_time_") + userId,
        QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs));
    auto progress = std::make_shared<FillProgress>();
    for (int i = 0; i < kFillersAtOnce; ++i)
        fillWorker(options, userId, publicKey, progress);
    yorv::bench::spinUntil([&] { return progress->running == 0; }, kCaseDeadlineMs);
    if (!progress->failure.isEmpty() || progress->made != options.senders) {
        answer(QStringLiteral("error made %1 of %2 contacts: %3").arg(progress->made).arg(options.senders).arg(progress->failure));
        return 1;
    }
    answer(QStringLiteral("filled %1").arg(progress->made));
    // Everything is on the backend and in the folder; the process ends here.
    std::fflush(nullptr);
    ::_exit(0);
}

QCoro::Task<QString> signIn(QString url, QString anonKey, QString username)
{
    co_await initializeClient(url, anonKey);
    auto& client = yorv::backend::SupabaseClient::instance();
    auto session = co_await client.auth().signInWithPassword(emailOf(username), kPassword);
    const QString userId = valueOf(std::move(session), "sign-in").user.id;
    co_await DatabaseService::instance().initializeCurrentUser(username, emailOf(username), userId, username);
    co_return userId;
}

qint64 storedCount()
{
    const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
    return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
}

qint64 deliveredCount()
{
    const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE status = 'delivered'")));
    return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
}

// Conversations the list shows with their contact's name and the text.
int listedCount(const ChatListScreen& screen)
{
    const ChatListModel* model = screen.model();
    int listed = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex at = model->index(i);
        if (!model->data(at, ChatListModel::IsLoadingRole).toBool()
            && model->data(at, ChatListModel::PreviewRole).toString() == kText)
            ++listed;
    }
    return listed;
}


// B's messenger starting: signed in, the list on screen; on "go" the
// message service starts and the clock runs until every text is stored and
// listed, and on until every text is acknowledged as delivered.
int start(const ChildOptions& options)
{
    setUpPlatform(options.data);
    try {
        QCoro::waitFor(signIn(options.url, options.anonKey, options.username));
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
        return 1;
    }
    ChatListScreen screen(ChatListScreen::Options{{}, std::nullopt, true});
    screen.resize(360, 800);
    screen.show();
    yorv::bench::spinUntil([] { return false; }, 200);
    answer(QStringLiteral("ready"));
    std::string line;
    if (!std::getline(std::cin, line) || line != "go")
        return 1;

    // YORV_BENCH_LOG: every log line of the start with its time, on standard error.
    QElapsedTimer sinceGo;
    sinceGo.start();
    if (qEnvironmentVariableIsSet("YORV_BENCH_LOG"))
        Logger::setDeveloperLogSink([&sinceGo](const DeveloperLogEntry& entry) {
            std::fprintf(stderr, "%8lld %s\n", static_cast<long long>(sinceGo.elapsed()), qPrintable(entry.message));
        });
    const int savesBefore = g_vault->saveCount();
    const int writesBefore = g_preferences->writeCount();
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<MessageService> service = ProviderScope::root().read(messageServiceProvider).service();
    service->initialize();
    const int expected = options.senders;
    const bool done = yorv::bench::spinUntilChecked(
        [&] { return storedCount() == expected && listedCount(screen) == expected; }, 20, kCaseDeadlineMs);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!done) {
        answer(QStringLiteral("error stored %1, listed %2 of %3").arg(storedCount()).arg(listedCount(screen)).arg(expected));
        return 1;
    }
    // Then until every text's delivery is acknowledged, so that the
    // requests counted are the whole start's.
    const bool settled = yorv::bench::spinUntilChecked([&] { return deliveredCount() == expected; }, 20, kCaseDeadlineMs);
    const double settledSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!settled) {
        answer(QStringLiteral("error %1 of %2 delivered").arg(deliveredCount()).arg(expected));
        return 1;
    }
    const QJsonObject figures{{QStringLiteral("seconds"), seconds},
                              {QStringLiteral("settled_seconds"), settledSeconds},
                              {QStringLiteral("rss_mib"), yorv::bench::residentMiB()},
                              {QStringLiteral("vault_saves"), g_vault->saveCount() - savesBefore},
                              {QStringLiteral("preference_writes"), g_preferences->writeCount() - writesBefore}};
    answer(QStringLiteral("done ") + QString::fromUtf8(QJsonDocument(figures).toJson(QJsonDocument::Compact)));
    // The figures are out; nothing of this process's ending is measured.
    std::fflush(nullptr);
    ::_exit(0);
}

// ---- the benchmark: both cases, one after the other ----

struct CaseFigures {
    double seconds = -1;
    double settledSeconds = -1;
    double rssMiB = -1;
    int vaultSaves = -1;
    int preferenceWrites = -1;
    int requests = -1;
    int participantRequests = -1;
    QString failure;
};

int requestsOf(yorv::test::LocalBackendProcess& server, const QString& pathPrefix)
{
    int count = 0;
    for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE", "HEAD"})
        count += server.requestCount(QString::fromLatin1(method), pathPrefix);
    return count;
}

// The requests of the backend's log from `from` on, by method and path, most first.
QString requestBreakdown(const QString& log, qsizetype from)
{
    QMap<QString, int> byPath;
    const QString prefix = QStringLiteral("yorv_local_backend: ");
    for (const QString& line : log.mid(from).split(QLatin1Char('\n')))
        if (line.startsWith(prefix))
            ++byPath[line.mid(prefix.size()).section(QLatin1Char(' '), 0, 1)];
    QList<QPair<int, QString>> sorted;
    for (auto it = byPath.cbegin(); it != byPath.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList lines;
    for (const auto& [count, path] : sorted)
        lines.append(QStringLiteral("    %1 %2").arg(count, 6).arg(path));
    return lines.join(QLatin1Char('\n'));
}

// A line beginning with the prefix from the child, or empty when it ended
// or the deadline passed (an "error" line ends the wait too).
QString waitForLine(QProcess& child, const QString& prefix, int deadlineMs)
{
    QString found;
    yorv::bench::spinUntil(
        [&] {
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                if (line.startsWith(prefix) || line.startsWith(QLatin1String("error "))) {
                    found = line;
                    return true;
                }
            }
            return child.state() == QProcess::NotRunning;
        },
        deadlineMs);
    return found;
}

struct Child {
    QProcess process;
    explicit Child(const QString& logPath) { process.setStandardErrorFile(logPath); }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

QStringList childArguments(const QString& mode, const yorv::test::LocalBackendProcess& server, const QString& data,
                           const QString& username, int senders)
{
    return {mode,
            QStringLiteral("--url"), server.url(),
            QStringLiteral("--anon-key"), server.anonKey(),
            QStringLiteral("--data"), data,
            QStringLiteral("--username"), username,
            QStringLiteral("--senders"), QString::number(senders)};
}

CaseFigures runCase(int senders)
{
    CaseFigures figures;
    yorv::test::LocalBackendProcess server;
    server.setLogRequests(true);
    QTemporaryDir dir;
    if (!server.start() || !dir.isValid()) {
        figures.failure = QStringLiteral("no backend: ") + server.errorText();
        return figures;
    }
    const QString data = dir.filePath(QStringLiteral("b"));
    const QString username = QStringLiteral("bob") + Uuid::generateV4().left(8);
    const QString self = QCoreApplication::applicationFilePath();
    {
        Child filler(dir.filePath(QStringLiteral("fill.log")));
        filler.process.start(self, childArguments(QStringLiteral("--fill"), server, data, username, senders));
        const QString filled = waitForLine(filler.process, QStringLiteral("filled "), kCaseDeadlineMs);
        if (!filled.startsWith(QLatin1String("filled "))) {
            figures.failure = QStringLiteral("filling failed: ") + filled;
            return figures;
        }
        filler.process.waitForFinished(60000);
    }
    Child starter(dir.filePath(QStringLiteral("start.log")));
    starter.process.start(self, childArguments(QStringLiteral("--start"), server, data, username, senders));
    const QString ready = waitForLine(starter.process, QStringLiteral("ready"), 120000);
    if (ready != QLatin1String("ready")) {
        figures.failure = QStringLiteral("the start did not get ready: ") + ready;
        return figures;
    }
    const int requestsBefore = requestsOf(server, QStringLiteral("/"));
    const qsizetype logBefore = server.errorOutput().size();
    const int participantsBefore = server.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/participants"));
    starter.process.write("go\n");
    const QString done = waitForLine(starter.process, QStringLiteral("done "), kCaseDeadlineMs);
    if (!done.startsWith(QLatin1String("done "))) {
        figures.failure = QStringLiteral("the start failed: ") + done;
        return figures;
    }
    figures.requests = requestsOf(server, QStringLiteral("/")) - requestsBefore;
    std::fprintf(stderr, "requests of the start with %d new conversations:\n%s\n", senders,
                 qPrintable(requestBreakdown(server.errorOutput(), logBefore)));
    if (qEnvironmentVariableIsSet("YORV_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::fprintf(stderr, "data kept in %s\n", qPrintable(dir.path()));
    }
    figures.participantRequests =
        server.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/participants")) - participantsBefore;
    const QJsonObject reported = QJsonDocument::fromJson(done.mid(5).toUtf8()).object();
    figures.seconds = reported.value(QStringLiteral("seconds")).toDouble(-1);
    figures.settledSeconds = reported.value(QStringLiteral("settled_seconds")).toDouble(-1);
    figures.rssMiB = reported.value(QStringLiteral("rss_mib")).toDouble(-1);
    figures.vaultSaves = reported.value(QStringLiteral("vault_saves")).toInt(-1);
    figures.preferenceWrites = reported.value(QStringLiteral("preference_writes")).toInt(-1);
    return figures;
}

// How many times each case runs; the figures are the medians, as one start
// of the small case takes a fraction of a second that a loaded machine
// easily doubles.
int runsPerCase()
{
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("YORV_NEW_CONVERSATIONS_RUNS", &ok);
    return ok && runs > 0 ? runs : 3;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of one figure over the runs of a case.
template <typename Field>
double medianOf(const std::vector<CaseFigures>& runs, Field field)
{
    std::vector<double> values;
    for (const CaseFigures& run : runs)
        values.push_back(static_cast<double>(run.*field));
    return median(std::move(values));
}

void BM_NewConversationsCaughtUpAtStart(benchmark::State& state)
{
    const int small = static_cast<int>(state.range(0));
    const int large = static_cast<int>(state.range(1));
    std::vector<CaseFigures> few;
    std::vector<CaseFigures> many;
    for (auto _ : state) {
        for (int run = 0; run < runsPerCase(); ++run) {
            // The two cases in turn, so that a change of the machine's load
            // meets both.
            for (auto [senders, runs] : {std::pair{small, &few}, std::pair{large, &many}}) {
                CaseFigures figures = runCase(senders);
                if (!figures.failure.isEmpty()) {
                    state.SkipWithError(figures.failure.toStdString().c_str());
                    return;
                }
                runs->push_back(std::move(figures));
            }
        }
        state.SetIterationTime(medianOf(many, &CaseFigures::seconds));
    }
    const double scale = static_cast<double>(large) / small;
    const auto both = [&](const char* name, auto field) {
        const double atFew = medianOf(few, field);
        const double atMany = medianOf(many, field);
        state.counters[std::string(name) + "_few"] = atFew;
        state.counters[std::string(name) + "_many"] = atMany;
        return atMany / atFew;
    };
    state.counters["runs"] = runsPerCase();
    state.counters["conversations_few"] = small;
    state.counters["conversations_many"] = large;
    const double timeRatio = both("seconds", &CaseFigures::seconds);
    state.counters["time_ratio"] = timeRatio;
    state.counters["time_ratio_over_scale"] = timeRatio / scale;
    both("settled_seconds", &CaseFigures::settledSeconds);
    state.counters["requests_ratio"] = both("requests", &CaseFigures::requests);
    both("participant_requests", &CaseFigures::participantRequests);
    both("vault_saves", &CaseFigures::vaultSaves);
    both("preference_writes", &CaseFigures::preferenceWrites);
    both("rss_mib", &CaseFigures::rssMiB);
}
// 2,000 contacts: more conversations than one answer of the backend holds.
BENCHMARK(BM_NewConversationsCaughtUpAtStart)
    ->Args({25, 400})
    ->Args({25, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool child = argc > 1 && (std::string(argv[1]) == "--fill" || std::string(argv[1]) == "--start");
    if (child) {
        QApplication app(argc, argv);
        QCommandLineParser parser;
        parser.addOptions({{QStringLiteral("fill"), QStringLiteral("make the accounts")},
                           {QStringLiteral("start"), QStringLiteral("start and catch up")},
                           {QStringLiteral("url"), QStringLiteral("backend address"), QStringLiteral("url")},
                           {QStringLiteral("anon-key"), QStringLiteral("anonymous key"), QStringLiteral("key")},
                           {QStringLiteral("data"), QStringLiteral("data folder"), QStringLiteral("dir")},
                           {QStringLiteral("username"), QStringLiteral("B's user name"), QStringLiteral("name")},
                           {QStringLiteral("senders"), QStringLiteral("contacts"), QStringLiteral("count")}});
        parser.process(app);
        const ChildOptions options{parser.value(QStringLiteral("url")), parser.value(QStringLiteral("anon-key")),
                                   parser.value(QStringLiteral("data")), parser.value(QStringLiteral("username")),
                                   parser.value(QStringLiteral("senders")).toInt()};
        return parser.isSet(QStringLiteral("fill")) ? fill(options) : start(options);
    }
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
