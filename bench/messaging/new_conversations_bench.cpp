// New conversations caught up at start. n contacts have each opened a
// conversation with B and written one text while B's messenger was closed;
// then B starts: its message service initialises (realtime channel, catch-up)
// with the conversation list on screen. Timed from that start until every
// text is stored and every conversation is listed with its text, and on
// until every text's delivery is acknowledged; counted up to then: the
// requests B made by kind (from the loopback backend's own request log),
// the writes of B's vault and preferences file, B's processor time (the
// interface thread's and the others') and the backend's, its resident
// memory and heap, and the objects and timers it holds at the end.
//
// Each case runs in processes of its own, as a user meets it: one makes the
// accounts (B with its keys in the real vault, the n contacts each with its
// own key, conversation and text, written through clients of their own) and
// ends; a second process starts on the same data folder and is timed. B's
// data folder holds the real preferences file and the real vault (its
// master key in a file of the folder instead of the keychain). Each case's
// accounts are made once; every run starts on a copy of the backend's and
// B's folders as the filling left them.
//
// n = 25, 400, 2,000 and 5,000 (YORV_NEW_CONVERSATIONS_CASES="25,400" runs
// others), each against a backend of its own, the cases in turn three
// times (YORV_NEW_CONVERSATIONS_RUNS): the medians and the ratios between
// consecutive cases are the figures. Linear growth keeps each time ratio
// at or below its case's scale (time_ratio_over_scale at or below 1).
// YORV_NEW_CONVERSATIONS_PERF=<folder> records each start of the largest
// case with perf into that folder, and the backend's side of it beside.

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
#include "utils/heap_release.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QAbstractEventDispatcher>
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
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

// Qt's hooks for tools that follow objects (the table is exported by QtCore).
QT_BEGIN_NAMESPACE
extern Q_CORE_EXPORT quintptr qtHookData[];
QT_END_NAMESPACE

namespace {

// The number of contacts being made at one time. fill starts this many coroutines, and each takes
// the next index once its own contact is finished.
constexpr int kFillersAtOnce = 8;
// Twenty minutes in milliseconds. Filling, the wait for stored and listed texts and the wait for
// delivery each get this long. The parent's wait for the "done" line spans the start's two waits
// together, so their sum is bounded by it as well.
constexpr int kCaseDeadlineMs = 20 * 60 * 1000;
// Shared by B and the contacts. signIn uses it for the account made during filling, so
// signInProcessClient must have registered B with the same password.
const QString kPassword = QStringLiteral("secret-pass");
// listedCount compares each preview with this text exactly, so it has to be one the conversation
// list shows whole; a shortened preview would not be counted.
const QString kText = QStringLiteral("hello from a new contact");

// The address has to come out the same in both child processes: the start signs in with the one
// B's account was given during filling.
QString emailOf(const QString& username) { return username + QStringLiteral("@yorv.chat"); }

// One line is one message to the parent, and its first word (filled, ready, done or error) tells
// the parent what happened.
void answer(const QString& line)
{
    // std::endl flushes as well. Standard output is a pipe here, and a line left in the buffer
    // would keep the parent waiting.
    std::cout << line.toStdString() << std::endl;
}

// ---- the accounts' process and the start's process ----

struct ChildOptions {
    // main fills this struct by position, so the order of the fields has to match the order of the
    // values there.
    QString url;
    QString anonKey;
    QString data;
    QString username;
    // In the filling, how many contacts to make; in the start, how many texts and listed
    // conversations to wait for.
    int senders = 0;
};

// Both are kept under their concrete types beside the registry, because start reads saveCount and
// writeCount from them. They are null until setUpPlatform has run.
std::shared_ptr<yorv::plugins::VaultSecureStorage> g_vault;
std::shared_ptr<yorv::plugins::JsonPreferences> g_preferences;

// The master key of the bench's vault: made once, kept in the data folder.
QByteArray benchMasterKey(const QString& data)
{
    // The vault is written in one process and opened in another, so both need the same key. As the
    // key file lies in the data folder, copyFolder takes it along with the vault.
    QFile file(QDir(data).filePath(QStringLiteral("bench_master_key")));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray key = file.readAll();
        // A file of any other length counts as no key at all: a new key is made below and written
        // over it.
        if (key.size() == yorv::plugins::MasterKeySource::kKeySize)
            return key;
        // The same QFile object is opened again for writing below, and that works only on a closed
        // file.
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
    // The folder has to exist before the key file and the vault are made in it.
    QDir().mkpath(data);
    yorv::platform::AppFolders::setOverride(data);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    g_preferences = std::make_shared<yorv::plugins::JsonPreferences>(QDir(data).filePath(QStringLiteral("preferences.json")));
    registry.provide<yorv::platform::Preferences>(g_preferences);
    g_vault = std::make_shared<yorv::plugins::VaultSecureStorage>(
        QDir(data).filePath(QStringLiteral("secure_storage.vault")),
        std::make_shared<yorv::test::FixedMasterKey>(benchMasterKey(data)));
    registry.provide<yorv::platform::SecureStorage>(g_vault);
    // Both child processes run with this fixed lifecycle state, whatever state their offscreen
    // window is in.
    MessagingContext::setLifecycleStateOverride(QStringLiteral("resumed"));
}

// The strings are passed by value, here and in the other coroutines: the coroutine keeps its own
// copies, which stay valid after a suspension when the caller's temporaries may be gone.
QCoro::Task<void> initializeClient(QString url, QString anonKey)
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    co_await yorv::backend::SupabaseClient::initialize(options);
}

// Turns a failed result into an exception carrying the name of the step, so that the coroutines
// can run straight on and a failure reaches the catch in fillWorker or start as, for instance,
// "profile: ..." with the backend's error.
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
    // A client of its own and not SupabaseClient::instance(), which is signed in as B: several
    // contacts are made side by side, and each needs its own session.
    yorv::backend::SupabaseClient client(options);
    // The index makes the name readable and the eight characters of a UUID set it apart from other
    // fillings, as in c12_3f9a01bc.
    const QString username = QStringLiteral("c%1_%2").arg(index).arg(Uuid::generateV4().left(8));
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto signedUp = co_await client.auth().signUp(emailOf(username), kPassword, metadata);
    // The id the backend gave the account; the rows below refer to the contact by it.
    const QString me = valueOf(std::move(signedUp), "sign-up").user.id;

    const QJsonObject profile{{QStringLiteral("id"), me},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), QStringLiteral("Contact %1").arg(index)}};
    const yorv::backend::QueryBuilder profileInsert = client.from(QStringLiteral("profiles")).insert(profile);
    valueOf(co_await profileInsert.execute(), "profile");

    // The private key lives only as long as this call and is not stored. The contact sends one
    // text and reads none, and B needs just the public half, which is published below.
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
    // The backend assigns the conversation's id, so the insert asks for that column back as a
    // single row; the participants and the text need it.
    const yorv::backend::QueryBuilder conversationInsert =
        client.from(QStringLiteral("conversations")).insert(conversation).select(QStringLiteral("id")).single();
    const QString conversationId =
        valueOf(co_await conversationInsert.execute(), "conversation").object().value(QStringLiteral("id")).toString();
    // Both memberships go out as one insert, so the conversation gets the contact and B in the
    // same request.
    const QJsonArray members{
        QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), me}},
        QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), recipientId}}};
    const yorv::backend::QueryBuilder membersInsert = client.from(QStringLiteral("participants")).insert(members);
    valueOf(co_await membersInsert.execute(), "participants");

    // The contact's private key with B's public key gives the same secret that B derives from its
    // own private key and the contact's published key. That is why the key had to be inserted
    // above and why recipientKey must match the key in B's vault.
    const QByteArray shared = CryptoPrimitives::ecdhSharedX(privateKey, recipientKey);
    // A fresh nonce for each text. It is not secret, but B cannot decrypt without it, so it
    // travels in the sealed data.
    const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
    const EncryptedData sealed{CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(shared, nonce, kText.toUtf8())),
                               CryptoPrimitives::toBase64(nonce), std::nullopt};
    // The readable content stays empty and the text is present in encrypted form alone. B's list
    // can therefore show kText only after B has the contact's key and has decrypted the message,
    // which makes the preview a proof of the whole path.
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

// Shared by the fillers through a shared_ptr. The counters have no lock: they rely on the fillers
// being resumed on one thread, where a switch can happen only at a co_await.
struct FillProgress {
    // The index the next free filler takes. It runs ahead of made by the contacts still in
    // progress or failed.
    int next = 0;
    int made = 0;
    int running = 0;
    // Once it is not empty, no filler begins another contact; those already being made run to
    // their end.
    QString failure;
};

// One of several workers drawing on a common counter. With 25 contacts and 8 workers, the first
// round takes indexes 0 to 7, and whichever worker finishes first goes on with 8, so a slow
// contact holds up one worker and not the rest.
QCoro::Task<void> fillWorker(ChildOptions options, QString recipientId, QByteArray recipientKey,
                             std::shared_ptr<FillProgress> progress)
{
    // A QCoro task runs at once up to its first suspension, so each filler has counted itself
    // before fill begins to wait for the count to return to 0.
    ++progress->running;
    while (progress->failure.isEmpty() && progress->next < options.senders) {
        // Taken before the co_await, so that two fillers cannot get the same index.
        const int index = progress->next++;
        try {
            co_await makeContact(options.url, options.anonKey, recipientId, recipientKey, index);
            ++progress->made;
        } catch (const std::exception& e) {
            // Caught here because fill does not await the tasks: an exception that left the
            // coroutine would go unnoticed. The text also ends the loops of the other fillers.
            progress->failure = QString::fromUtf8(e.what());
        }
    }
    --progress->running;
}

// Derives the public key from the private key in B's vault instead of asking the backend, so the
// contacts encrypt for exactly the key that B will decrypt with. It needs the sign-in to have
// stored that key first.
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
    // The platform comes first: the sign-in below stores B's keys through the vault registered
    // here.
    setUpPlatform(options.data);
    QString userId;
    QByteArray publicKey;
    try {
        // B comes before the contacts, as each of them needs B's id for the membership and B's
        // public key for the text.
        userId = QCoro::waitFor(yorv::bench::signInProcessClient(options.url, options.anonKey, options.username));
        publicKey = QCoro::waitFor(ownPublicKey(userId));
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
        return 1;
    }
    // Set a minute back and before any contact is made, so that the texts have times later than
    // B's first login.
    MessagingContext::processDefault()->preferences()->setString(
        QStringLiteral("first_login_time_") + userId,
        QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs));
    auto progress = std::make_shared<FillProgress>();
    // The returned tasks are dropped on purpose; the coroutines run on in the event loop and hold
    // progress through their own shared_ptr.
    for (int i = 0; i < kFillersAtOnce; ++i)
        fillWorker(options, userId, publicKey, progress);
    // Runs the event loop in which the fillers make progress. When the deadline passes it returns
    // with fillers still running, which the check of the count below catches.
    yorv::bench::waitUntil([&] { return progress->running == 0; }, kCaseDeadlineMs);
    // Both conditions are needed: a passed deadline leaves failure empty but the count short, for
    // example 399 of 400.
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
    // The process-wide client has to be initialised before instance() is used on the next line.
    co_await initializeClient(url, anonKey);
    auto& client = yorv::backend::SupabaseClient::instance();
    auto session = co_await client.auth().signInWithPassword(emailOf(username), kPassword);
    const QString userId = valueOf(std::move(session), "sign-in").user.id;
    // Opens the store for B. This has to be finished before the conversation list is made and
    // before storedCount and deliveredCount query the database.
    co_await DatabaseService::instance().initializeCurrentUser(username, emailOf(username), userId, username);
    co_return userId;
}

qint64 storedCount()
{
    // Counts all rows of the table, which equals the number of contacts because each wrote one
    // text. Waiting for the query keeps the event loop running, so the catch-up goes on meanwhile;
    // the query's own cost falls within the timed stretch.
    const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
    // The query gives one row even for an empty table, so -1 stands for a result without rows and
    // cannot equal the expected count.
    return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
}

qint64 deliveredCount()
{
    // Reads the status in B's own store and not the backend's: a text counts once its local row
    // says 'delivered'.
    const QList<QueryRow> rows = QCoro::waitFor(DatabaseService::instance().database().customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE status = 'delivered'")));
    return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
}

// Conversations the list shows with their contact's name and the text.
int listedCount(const ChatListScreen& screen)
{
    // Asks the model and not the view, so conversations scrolled out of the window count too; a
    // window 800 high shows only a small part of 5,000 rows.
    const ChatListModel* model = screen.model();
    int listed = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex at = model->index(i);
        // A row still loading is left out even if its preview is already right, and the preview
        // must equal the text exactly, so a placeholder does not count.
        if (!model->data(at, ChatListModel::IsLoadingRole).toBool()
            && model->data(at, ChatListModel::PreviewRole).toString() == kText)
            ++listed;
    }
    return listed;
}


// ---- what the start holds: its objects, timers, heap and processor time ----

// Every live QObject of the process, followed through Qt's hooks from
// before the application object is made.
struct ObjectCensus {
    // Objects are made and destroyed on several threads, and the hooks run on whichever thread
    // does it.
    QMutex mutex;
    // Bare addresses, not owned. objectRemoved takes each out as its object is destroyed, before
    // the address can be used again.
    std::unordered_set<QObject*> live;
    // The entries found in Qt's table before ours went in; 0 means there was none. Our hooks call
    // them on, so another tool following objects keeps working.
    quintptr previousAdd = 0;
    quintptr previousRemove = 0;
};

// Places in Qt's hook table: entries 0 to 2 hold the table's version, its size and Qt's version,
// and the two hooks for added and removed objects follow.
constexpr int kAddObjectHook = 3;
constexpr int kRemoveObjectHook = 4;
using ObjectHook = void (*)(QObject*);

ObjectCensus& census()
{
    // Never destroyed: objects outlive the statics.
    static auto* instance = new ObjectCensus;
    return *instance;
}

// Qt calls this from QObject's constructor, when the derived class is not built yet. Only the
// address may be noted here; the class name is asked for later, in holdings.
void objectAdded(QObject* object)
{
    ObjectCensus& all = census();
    {
        // The lock has a block of its own, so that the earlier hook is called without it and may
        // itself create or delete objects.
        QMutexLocker lock(&all.mutex);
        all.live.insert(object);
    }
    if (all.previousAdd)
        reinterpret_cast<ObjectHook>(all.previousAdd)(object);
}

// Called from QObject's destructor. Erasing an address that is not in the set, such as that of an
// object made before followObjects, does nothing.
void objectRemoved(QObject* object)
{
    ObjectCensus& all = census();
    {
        QMutexLocker lock(&all.mutex);
        all.live.erase(object);
    }
    if (all.previousRemove)
        reinterpret_cast<ObjectHook>(all.previousRemove)(object);
}

void followObjects()
{
    ObjectCensus& all = census();
    // The old entries are read before the new ones are written: our hooks can be called as soon as
    // they are in the table, and reading afterwards would make them call themselves.
    all.previousAdd = qtHookData[kAddObjectHook];
    all.previousRemove = qtHookData[kRemoveObjectHook];
    qtHookData[kAddObjectHook] = reinterpret_cast<quintptr>(&objectAdded);
    qtHookData[kRemoveObjectHook] = reinterpret_cast<quintptr>(&objectRemoved);
}

struct Holdings {
    int objects = 0;
    int timers = 0; // registered on the interface thread
    QString mostHeld;  // the classes with most objects, "name:count ..."
};

// Takes stock of the objects alive now and the timers on the interface thread. The walk visits
// every object, so start calls it outside the stretch for which processor time is counted.
Holdings holdings()
{
    Holdings held;
    std::map<QByteArray, int> byClass;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
    ObjectCensus& all = census();
    // Held for the whole walk: another thread deleting an object waits in objectRemoved, so its
    // memory stays until the walk is over. The mutex is not recursive, so nothing in the loop may
    // create or delete a QObject on this thread.
    QMutexLocker lock(&all.mutex);
    for (QObject* object : all.live) {
        ++held.objects;
        ++byClass[QByteArray(object->metaObject()->className())];
        // A timer is registered with the dispatcher of its object's thread, so objects living on
        // other threads are passed over.
        if (dispatcher && object->thread() == QCoreApplication::instance()->thread())
            held.timers += static_cast<int>(dispatcher->registeredTimers(object).size());
    }
    // The map is ordered by name; the pairs put the count first so that they can be sorted by it.
    std::vector<std::pair<int, QByteArray>> sorted;
    for (const auto& [name, count] : byClass)
        sorted.emplace_back(count, name);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList most;
    // The six largest classes at most, or fewer when there are not so many.
    for (std::size_t i = 0; i < sorted.size() && i < 6; ++i)
        most.append(QStringLiteral("%1:%2").arg(QString::fromLatin1(sorted[i].second)).arg(sorted[i].first));
    held.mostHeld = most.join(QLatin1Char(' '));
    return held;
}

double heapMiB()
{
    // The bytes in use in malloc's arenas. Blocks that malloc maps on their own are not in this
    // field, so the figure can stay well below the resident memory. 1048576 is 1024 times 1024.
    return static_cast<double>(mallinfo2().uordblks) / 1048576.0;
}

// Takes in all threads of the process, those already ended included, and so can exceed the sum of
// threadCpuSeconds, which sees just the living ones.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds as one number: 3 s and 250,000 µs give 3.25.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A process's or thread's name and processor time (user and system), from
// its stat file in /proc; none when the file cannot be read as one.
struct ProcStat {
    QString name;
    double cpuSeconds = 0;
};
std::optional<ProcStat> readProcStat(const QString& path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('(');
    // The name stands in brackets and may itself hold spaces and brackets, so its end is the last
    // closing one: in "12 (a (b) c) S 1" the name is "a (b) c". Splitting the whole line at spaces
    // would shift the fields.
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    // After the name: state, then fields 4 on; utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // The state, field 3, is at index 0, so field f is at index f - 3: utime (14) at 11 and stime
    // (15) at 12. That takes at least 13 entries.
    if (fields.size() < 13)
        return std::nullopt;
    // The times are in clock ticks. At 100 ticks a second, 250 user and 50 system ticks make 3.0
    // seconds.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return ProcStat{QString::fromUtf8(line.mid(open + 1, close - open - 1)),
                    (fields.at(11).toDouble() + fields.at(12).toDouble()) / tick};
}

// Each thread's processor time from /proc, by name, the interface thread's
// as "main"; most first.
QList<QPair<QString, double>> threadCpuSeconds()
{
    QMap<QString, double> byName;
    const QString self = QString::number(getpid());
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread may end between the listing and this read; its file is then gone and the thread
        // is skipped.
        const std::optional<ProcStat> stat = readProcStat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat)
            continue;
        // On Linux the first thread's id equals the process id, which marks the interface thread.
        // Threads sharing a name, such as those of a pool, are added up under it.
        byName[tid == self ? QStringLiteral("main") : stat->name] += stat->cpuSeconds;
    }
    QList<QPair<QString, double>> sorted;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        sorted.append({it.key(), it.value()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

// B's messenger starting: signed in, the list on screen; on "go" the
// message service starts and the clock runs until every text is stored and
// listed, and on until every text is acknowledged as delivered.
int start(const ChildOptions& options)
{
    setUpPlatform(options.data);
    try {
        // The sign-in is finished before the clock starts, so neither its time nor its requests
        // belong to the figures.
        QCoro::waitFor(signIn(options.url, options.anonKey, options.username));
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
        return 1;
    }
    ChatListScreen screen(ChatListScreen::Options{{}, std::nullopt, true});
    screen.resize(360, 800);
    screen.show();
    // The condition is never met, so this just runs the event loop for 200 ms, letting the screen
    // be laid out and painted before the readings taken at rest.
    yorv::bench::waitUntil([] { return false; }, 200);
    // These readings are the baseline: the parent derives the heap used for each conversation from
    // the growth over them.
    const double rssReady = yorv::bench::residentMiB();
    const double heapReady = heapMiB();
    const Holdings heldReady = holdings();
    // The parent now attaches perf if wanted, notes the backend's processor time and the length of
    // its log, and then answers "go".
    answer(QStringLiteral("ready"));
    std::string line;
    // Reading blocks the interface thread, so the event loop stands still while the parent
    // prepares. The end of the input, as when the parent has gone, ends the process too.
    if (!std::getline(std::cin, line) || line != "go")
        return 1;

    // YORV_BENCH_LOG: every log line of the start with its time, on standard error.
    QElapsedTimer sinceGo;
    sinceGo.start();
    // The log goes to standard error, as standard output carries the answers the parent reads line
    // by line.
    if (qEnvironmentVariableIsSet("YORV_BENCH_LOG"))
        Logger::setDeveloperLogSink([&sinceGo](const DeveloperLogEntry& entry) {
            std::fprintf(stderr, "%8lld %s\n", static_cast<long long>(sinceGo.elapsed()), qPrintable(entry.message));
        });
    // The counters run from the start of the process; the values noted here are subtracted below,
    // which leaves out the writes of the sign-in.
    const int savesBefore = g_vault->saveCount();
    const int writesBefore = g_preferences->writeCount();
    const double cpuBefore = processCpuSeconds();
    const QList<QPair<QString, double>> threadsBefore = threadCpuSeconds();
    // Started after all the readings above, so that their own cost is not in the measured time.
    QElapsedTimer timer;
    timer.start();
    // The service is fetched with the clock running, so whatever building it costs counts as part
    // of the start.
    std::shared_ptr<MessageService> service = ProviderScope::root().read(messageServiceProvider).service();
    service->initialize();
    const int expected = options.senders;
    // The list is counted only once all texts are stored: && skips listedCount until then, which
    // saves walking the model at each earlier check.
    const bool done = yorv::bench::waitUntilChecked(
        [&] { return storedCount() == expected && listedCount(screen) == expected; }, 20, kCaseDeadlineMs);
    // Read before anything else is done, and kept apart from the settled time below.
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!done) {
        answer(QStringLiteral("error stored %1, listed %2 of %3").arg(storedCount()).arg(listedCount(screen)).arg(expected));
        return 1;
    }
    // Then until every text's delivery is acknowledged, so that the
    // requests counted are the whole start's.
    const bool settled = yorv::bench::waitUntilChecked([&] { return deliveredCount() == expected; }, 20, kCaseDeadlineMs);
    // The same clock, not started anew, so this includes the first time: 1.2 and 1.5 mean that the
    // acknowledgements took 0.3 seconds beyond the listing.
    const double settledSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!settled) {
        answer(QStringLiteral("error %1 of %2 delivered").arg(deliveredCount()).arg(expected));
        return 1;
    }
    // Covers the whole stretch up to the last acknowledgement, not just the part up to the
    // listing.
    const double cpu = processCpuSeconds() - cpuBefore;
    // The difference for each thread name: main at 2.05 now and 0.80 before gives 1.25. A thread
    // begun since then counts from 0. A name whose threads have ended comes out negative, and the
    // limit of 0.01 below drops it from the list.
    QMap<QString, double> startCpu;
    for (const auto& [name, secondsOfThread] : threadCpuSeconds())
        startCpu[name] += secondsOfThread;
    for (const auto& [name, secondsOfThread] : threadsBefore)
        startCpu[name] -= secondsOfThread;
    QStringList threads;
    for (auto it = startCpu.cbegin(); it != startCpu.cend(); ++it)
        if (it.value() >= 0.01)
            threads.append(QStringLiteral("%1:%2").arg(it.key()).arg(it.value(), 0, 'f', 2));
    // Taken after the processor time, so that the walk over all objects is not charged to the
    // start.
    const Holdings held = holdings();
    // runCase looks these names up again, so a name changed here has to be changed there too; one
    // that it does not find becomes -1.
    const QJsonObject figures{{QStringLiteral("seconds"), seconds},
                              {QStringLiteral("settled_seconds"), settledSeconds},
                              {QStringLiteral("rss_mib"), yorv::bench::residentMiB()},
                              {QStringLiteral("rss_ready_mib"), rssReady},
                              {QStringLiteral("heap_mib"), heapMiB()},
                              {QStringLiteral("heap_ready_mib"), heapReady},
                              {QStringLiteral("cpu_seconds"), cpu},
                              {QStringLiteral("main_cpu_seconds"), startCpu.value(QStringLiteral("main"))},
                              {QStringLiteral("threads"), threads.join(QLatin1Char(' '))},
                              {QStringLiteral("objects"), held.objects},
                              {QStringLiteral("objects_ready"), heldReady.objects},
                              {QStringLiteral("timers"), held.timers},
                              {QStringLiteral("timers_ready"), heldReady.timers},
                              {QStringLiteral("most_held"), held.mostHeld},
                              {QStringLiteral("vault_saves"), g_vault->saveCount() - savesBefore},
                              {QStringLiteral("preference_writes"), g_preferences->writeCount() - writesBefore}};
    // The compact form has no line breaks, which matters because the parent takes one line as the
    // whole answer.
    answer(QStringLiteral("done ") + QString::fromUtf8(QJsonDocument(figures).toJson(QJsonDocument::Compact)));
    // The figures are out; nothing of this process's ending is measured.
    std::fflush(nullptr);
    ::_exit(0);
}

// ---- the benchmark: the cases in turn ----

// The requests of a start by kind, from the backend's log.
struct Requests {
    // The sum of the seven kinds below: requestsOf puts each request into exactly one of them.
    int total = 0;
    int messages = 0;
    int acknowledgements = 0;
    int keys = 0;
    int profiles = 0;
    // Requests to the profiles table that ask for the avatar_url column; these are not counted
    // under profiles as well.
    int avatars = 0;
    int participants = 0;
    int other = 0;
};

// The backend's log lines: "yorv_local_backend: <method> <path> <status>[ select=<columns>]".
Requests requestsOf(const QString& log, qsizetype from, QMap<QString, int>* byPath)
{
    // The log is read from the given position on, which runCase sets to its length at "ready", so
    // earlier requests such as the sign-in's are left out. Lines without the prefix are not
    // requests and are skipped.
    Requests requests;
    const QString prefix = QStringLiteral("yorv_local_backend: ");
    for (const QString& line : log.mid(from).split(QLatin1Char('\n'))) {
        if (!line.startsWith(prefix))
            continue;
        const QString request = line.mid(prefix.size());
        // The second word. In "GET /rest/v1/messages 200 select=id" that is the path, and the
        // method is the word before it.
        const QString path = request.section(QLatin1Char(' '), 1, 1);
        // The columns are at the end of the line and may be missing; 8 is the length of " select="
        // with its leading space.
        const qsizetype selectAt = request.indexOf(QLatin1String(" select="));
        const QString select = selectAt < 0 ? QString() : request.mid(selectAt + 8);
        ++requests.total;
        // The paths are compared by their beginnings, so a query string after the table's name
        // does not matter.
        if (path.startsWith(QLatin1String("/rest/v1/messages")))
            ++requests.messages;
        else if (path.startsWith(QLatin1String("/functions/v1/update-message-status")))
            ++requests.acknowledgements;
        else if (path.startsWith(QLatin1String("/rest/v1/user_public_keys")))
            ++requests.keys;
        else if (path.startsWith(QLatin1String("/rest/v1/profiles")))
            ++(select.contains(QLatin1String("avatar_url")) ? requests.avatars : requests.profiles);
        else if (path.startsWith(QLatin1String("/rest/v1/participants")))
            ++requests.participants;
        else
            ++requests.other;
        // Method, path and columns together form the key, so that the same path asked for
        // different columns shows as separate lines in the breakdown. A null map leaves this out.
        if (byPath)
            ++(*byPath)[request.section(QLatin1Char(' '), 0, 1) + (select.isEmpty() ? QString() : QStringLiteral(" (") + select + QLatin1Char(')'))];
    }
    return requests;
}

QString breakdown(const QMap<QString, int>& byPath)
{
    QList<QPair<int, QString>> sorted;
    for (auto it = byPath.cbegin(); it != byPath.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList lines;
    for (const auto& [count, path] : sorted)
        lines.append(QStringLiteral("    %1 %2").arg(count, 6).arg(path));
    return lines.join(QLatin1Char('\n'));
}

// The child's figures and the backend's for one run. -1 means that a figure was not reported,
// which keeps it apart from a true 0.
struct CaseFigures {
    double seconds = -1;
    double settledSeconds = -1;
    double rssMiB = -1;
    double rssReadyMiB = -1;
    double heapMiB = -1;
    double heapReadyMiB = -1;
    double cpuSeconds = -1;
    double mainCpuSeconds = -1;
    double serverCpuSeconds = -1;
    int vaultSaves = -1;
    int preferenceWrites = -1;
    int objects = -1;
    int objectsReady = -1;
    int timers = -1;
    int timersReady = -1;
    Requests requests;
    QString threads;
    QString mostHeld;
    // Empty when the run succeeded; otherwise BM_NewConversationsCaughtUpAtStart stops with this
    // text.
    QString failure;
};

// A line beginning with the prefix from the child, or empty when it ended
// or the deadline passed (an "error" line ends the wait too).
QString waitForLine(QProcess& child, const QString& prefix, int deadlineMs)
{
    QString found;
    yorv::bench::waitUntil(
        [&] {
            // Takes in all complete lines waiting and passes over those that fit neither prefix.
            // As an "error" line is returned like a wanted one, callers have to check the
            // beginning of the result again.
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                if (line.startsWith(prefix) || line.startsWith(QLatin1String("error "))) {
                    found = line;
                    return true;
                }
            }
            // Asked after the lines have been read, so that an answer written just before the
            // child ended is still found.
            return child.state() == QProcess::NotRunning;
        },
        deadlineMs);
    return found;
}

// Owns a child process and ends it when it goes out of scope, so the early returns of fillCase and
// runCase leave no process behind.
struct Child {
    QProcess process;
    // Standard error goes to a file, which keeps it out of the answers. The file's folder has to
    // exist by the time the process starts.
    explicit Child(const QString& logPath) { process.setStandardErrorFile(logPath); }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

// The mode has to come first: main looks for it at argv[1], before any parser exists.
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

// Copies a folder with everything below it, hidden files included. QFile::copy does not overwrite,
// so the target's files must not exist yet. On a failure it stops at once and leaves what has been
// copied so far.
bool copyFolder(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir() ? !copyFolder(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// One case's accounts as the filling left them: the backend's folder and B's.
struct FilledCase {
    int senders = 0;
    // Removes the folder when the case is destroyed, so the case has to outlive its last run. Null
    // for a kept folder, which therefore stays.
    std::unique_ptr<QTemporaryDir> owned; // unless kept (YORV_NEW_CONVERSATIONS_KEEP_FILLED)
    QString root;
    // Kept because the later processes sign in as this same user.
    QString username;
    QString failure;
    QString backendData() const { return QDir(root).filePath(QStringLiteral("backend")); }
    QString data() const { return QDir(root).filePath(QStringLiteral("b")); }
    // Written last in a kept filling, so its presence tells that the filling was completed.
    QString usernameFile() const { return QDir(root).filePath(QStringLiteral("filled_username")); }
};

// YORV_NEW_CONVERSATIONS_KEEP_FILLED=<folder> keeps each case's filling in
// <folder>/<n> and uses one found there again (runs of the same build only).
FilledCase fillCase(int senders)
{
    FilledCase filled;
    filled.senders = senders;
    const QString kept = qEnvironmentVariable("YORV_NEW_CONVERSATIONS_KEEP_FILLED");
    if (kept.isEmpty()) {
        filled.owned = std::make_unique<QTemporaryDir>();
        // An empty root stands for a temporary folder that could not be made; the check before the
        // backend starts reports it.
        filled.root = filled.owned->isValid() ? filled.owned->path() : QString();
    } else {
        filled.root = QDir(kept).filePath(QString::number(senders));
        QFile known(filled.usernameFile());
        // A finished filling is used again without starting a backend; reading B's name is all it
        // takes.
        if (known.open(QIODevice::ReadOnly)) {
            filled.username = QString::fromUtf8(known.readAll()).trimmed();
            return filled;
        }
        // Without the name file, whatever lies there comes from a filling that was not completed,
        // so it is cleared away and made afresh.
        QDir(filled.root).removeRecursively();
    }
    filled.username = QStringLiteral("bob") + Uuid::generateV4().left(8);
    yorv::test::LocalBackendProcess server;
    // The order matters: with an empty root, backendData() would be a path relative to the working
    // folder, so the empty case has to end the condition before mkpath runs.
    if (filled.root.isEmpty() || !QDir().mkpath(filled.backendData()) || !server.start({}, filled.backendData())) {
        filled.failure = QStringLiteral("no backend: ") + server.errorText();
        return filled;
    }
    // Declared after the backend, so on leaving the function the child is ended before the backend
    // it talks to.
    Child filler(QDir(filled.root).filePath(QStringLiteral("fill.log")));
    // Starts this same program again, in its filling mode.
    filler.process.start(QCoreApplication::applicationFilePath(),
                         childArguments(QStringLiteral("--fill"), server, filled.data(), filled.username, senders));
    const QString made = waitForLine(filler.process, QStringLiteral("filled "), kCaseDeadlineMs);
    // An empty line means that the child ended or the deadline passed; an "error" line is taken
    // into the failure text.
    if (!made.startsWith(QLatin1String("filled ")))
        filled.failure = QStringLiteral("filling failed: ") + made;
    // The child has to be gone and the backend stopped before the folders are copied, so that no
    // file in them is still being written.
    filler.process.waitForFinished(60000);
    server.stop();
    if (!kept.isEmpty() && filled.failure.isEmpty()) {
        QFile known(filled.usernameFile());
        if (known.open(QIODevice::WriteOnly))
            known.write(filled.username.toUtf8());
    }
    return filled;
}

// The processor time another process has used so far (-1: unknown).
double otherProcessCpuSeconds(qint64 pid)
{
    // The process's own stat file, not that of a single task, so the time of all its threads is in
    // it.
    const std::optional<ProcStat> stat = readProcStat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat ? stat->cpuSeconds : -1;
}

// perf attached to the start (YORV_NEW_CONVERSATIONS_PERF), ended by id.
struct PerfRecording {
    QProcess perf;
    bool running = false;

    void start(const QString& folder, const QString& name, qint64 pid)
    {
        QDir().mkpath(folder);
        // perf's messages appear on the benchmark's own standard error, where a refusal to attach
        // can be seen.
        perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // YORV_NEW_CONVERSATIONS_PERF_HZ samples more often than the default.
        const QString hertz = qEnvironmentVariable("YORV_NEW_CONVERSATIONS_PERF_HZ", QStringLiteral("250"));
        // Samples at the given frequency and copies up to 16,384 bytes of stack with each sample,
        // from which perf works out the call chain through the DWARF data.
        perf.start(QStringLiteral("perf"), {QStringLiteral("record"), QStringLiteral("-F"), hertz,
                                            QStringLiteral("--call-graph"), QStringLiteral("dwarf,16384"),
                                            QStringLiteral("-o"), QDir(folder).filePath(name),
                                            QStringLiteral("-p"), QString::number(pid)});
        running = perf.waitForStarted(10000);
        // perf prints nothing once attached; give it a moment to be.
        if (running)
            yorv::bench::waitUntil([] { return false; }, 1500);
    }
    // SIGINT lets perf complete its data file before it ends. Writing a large recording out takes
    // time, hence up to two minutes before it is killed.
    ~PerfRecording()
    {
        if (!running)
            return;
        ::kill(static_cast<pid_t>(perf.processId()), SIGINT);
        if (!perf.waitForFinished(120000)) {
            perf.kill();
            perf.waitForFinished(10000);
        }
    }
};

// One timed start on copies of the filled folders. Its locals are destroyed in reverse order: the
// recordings end first, then the start, the backend and last the folder they all use.
CaseFigures runCase(const FilledCase& filled, int run, bool recordPerf)
{
    CaseFigures figures;
    QTemporaryDir dir;
    const QString backendData = dir.filePath(QStringLiteral("backend"));
    const QString data = dir.filePath(QStringLiteral("b"));
    // A start changes both folders, storing texts and acknowledging them, so the filled ones are
    // only copied and each run meets the same state.
    if (!dir.isValid() || !copyFolder(filled.backendData(), backendData) || !copyFolder(filled.data(), data)) {
        figures.failure = QStringLiteral("could not copy the filled folders");
        return figures;
    }
    yorv::test::LocalBackendProcess server;
    // Switched on before the backend starts, because the request counts are taken from its log.
    server.setLogRequests(true);
    if (!server.start({}, backendData)) {
        figures.failure = QStringLiteral("no backend: ") + server.errorText();
        return figures;
    }
    Child starter(dir.filePath(QStringLiteral("start.log")));
    starter.process.start(QCoreApplication::applicationFilePath(),
                          childArguments(QStringLiteral("--start"), server, data, filled.username, filled.senders));
    const QString ready = waitForLine(starter.process, QStringLiteral("ready"), 120000);
    // An empty line or an "error" line ends the run here, before anything is measured.
    if (ready != QLatin1String("ready")) {
        figures.failure = QStringLiteral("the start did not get ready: ") + ready;
        return figures;
    }
    // The start now waits in getline, so what the log holds up to here belongs to the sign-in and
    // the screen.
    const qsizetype logBefore = server.errorOutput().size();
    // Both do nothing, in their destructors too, unless they are started below.
    PerfRecording perf;
    PerfRecording serverPerf;
    if (recordPerf) {
        const QString folder = qEnvironmentVariable("YORV_NEW_CONVERSATIONS_PERF");
        // The run in the file name counts from 0, as in start_5000_run0.data, while the printed
        // breakdown counts from 1.
        perf.start(folder, QStringLiteral("start_%1_run%2.data").arg(filled.senders).arg(run),
                   starter.process.processId());
        serverPerf.start(folder, QStringLiteral("backend_%1_run%2.data").arg(filled.senders).arg(run), server.pid());
    }
    // Read after perf has attached and right before "go", so the backend's work for the sign-in is
    // left out.
    const double serverCpuBefore = otherProcessCpuSeconds(server.pid());
    // The line break is needed: the start's getline returns only with a complete line.
    starter.process.write("go\n");
    const QString done = waitForLine(starter.process, QStringLiteral("done "), kCaseDeadlineMs);
    const double serverCpuAfter = otherProcessCpuSeconds(server.pid());
    // With either reading unknown, the figure stays at -1 and no false difference is formed.
    if (serverCpuBefore >= 0 && serverCpuAfter >= 0)
        figures.serverCpuSeconds = serverCpuAfter - serverCpuBefore;
    if (!done.startsWith(QLatin1String("done "))) {
        figures.failure = QStringLiteral("the start failed: ") + done;
        return figures;
    }
    QMap<QString, int> byPath;
    figures.requests = requestsOf(server.errorOutput(), logBefore, &byPath);
    std::fprintf(stderr, "requests of the start with %d new conversations (run %d):\n%s\n", filled.senders, run + 1,
                 qPrintable(breakdown(byPath)));
    // Keeps this run's copies of both folders and the start's log for a later look.
    if (qEnvironmentVariableIsSet("YORV_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::fprintf(stderr, "data kept in %s\n", qPrintable(dir.path()));
    }
    // 5 is the length of "done "; the JSON object follows it.
    const QJsonObject reported = QJsonDocument::fromJson(done.mid(5).toUtf8()).object();
    const auto number = [&reported](const char* key) { return reported.value(QLatin1String(key)).toDouble(-1); };
    figures.seconds = number("seconds");
    figures.settledSeconds = number("settled_seconds");
    figures.rssMiB = number("rss_mib");
    figures.rssReadyMiB = number("rss_ready_mib");
    figures.heapMiB = number("heap_mib");
    figures.heapReadyMiB = number("heap_ready_mib");
    figures.cpuSeconds = number("cpu_seconds");
    figures.mainCpuSeconds = number("main_cpu_seconds");
    figures.vaultSaves = static_cast<int>(number("vault_saves"));
    figures.preferenceWrites = static_cast<int>(number("preference_writes"));
    figures.objects = static_cast<int>(number("objects"));
    figures.objectsReady = static_cast<int>(number("objects_ready"));
    figures.timers = static_cast<int>(number("timers"));
    figures.timersReady = static_cast<int>(number("timers_ready"));
    figures.threads = reported.value(QStringLiteral("threads")).toString();
    figures.mostHeld = reported.value(QStringLiteral("most_held")).toString();
    std::fprintf(stderr, "  %.2f s, cpu %.2f s (%s), %d objects (%s), %d timers\n", figures.seconds, figures.cpuSeconds,
                 qPrintable(figures.threads), figures.objects, qPrintable(figures.mostHeld), figures.timers);
    return figures;
}

// The cases, smallest first (YORV_NEW_CONVERSATIONS_CASES="25,400,2000").
QList<int> caseSizes()
{
    // Parts that are not positive numbers are passed over, so "25,x,400" gives 25 and 400. With
    // none left, the default cases are used.
    QList<int> sizes;
    for (const QString& part : qEnvironmentVariable("YORV_NEW_CONVERSATIONS_CASES").split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const int size = part.trimmed().toInt(); size > 0)
            sizes.append(size);
    if (sizes.isEmpty())
        sizes = {25, 400, 2000, 5000};
    // The order is relied on: sizes.last() is taken as the largest case, and each ratio compares a
    // case with the one before it.
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// How many times each case runs; the figures are the medians, as one start
// of the small case takes a fraction of a second that a loaded machine
// easily doubles.
int runsPerCase()
{
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("YORV_NEW_CONVERSATIONS_RUNS", &ok);
    // An unset variable, a text that is no number, 0 and negative values all give 3.
    return ok && runs > 0 ? runs : 3;
}

// Takes a copy, as it sorts. An even count gives the mean of the two middle values: 1, 2, 4 and 9
// give 3. There has to be at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of one figure over the runs of a case.
double medianOf(const std::vector<CaseFigures>& runs, const std::function<double(const CaseFigures&)>& field)
{
    // Each figure has its own median, so the numbers in one row of the table may come from
    // different runs.
    std::vector<double> values;
    for (const CaseFigures& run : runs)
        values.push_back(field(run));
    return median(std::move(values));
}

// One figure of the report. The table, the counters and the ratios all go through columns(), so a
// new figure has to be added there just once.
struct Column {
    const char* name;
    std::function<double(const CaseFigures&)> field;
    int decimals;
    bool ratio; // its ratio between consecutive cases is reported
};

const std::vector<Column>& columns()
{
    // Built at the first call and then shared; its order is the order of the columns in the table.
    static const std::vector<Column> all{
        {"seconds", [](const CaseFigures& f) { return f.seconds; }, 2, true},
        {"settled_seconds", [](const CaseFigures& f) { return f.settledSeconds; }, 2, true},
        {"cpu_seconds", [](const CaseFigures& f) { return f.cpuSeconds; }, 2, true},
        {"main_cpu_seconds", [](const CaseFigures& f) { return f.mainCpuSeconds; }, 2, true},
        {"server_cpu_seconds", [](const CaseFigures& f) { return f.serverCpuSeconds; }, 2, true},
        {"requests", [](const CaseFigures& f) { return double(f.requests.total); }, 0, true},
        {"messages", [](const CaseFigures& f) { return double(f.requests.messages); }, 0, false},
        {"acks", [](const CaseFigures& f) { return double(f.requests.acknowledgements); }, 0, false},
        {"keys", [](const CaseFigures& f) { return double(f.requests.keys); }, 0, false},
        {"profiles", [](const CaseFigures& f) { return double(f.requests.profiles); }, 0, false},
        {"avatars", [](const CaseFigures& f) { return double(f.requests.avatars); }, 0, false},
        {"participants", [](const CaseFigures& f) { return double(f.requests.participants); }, 0, false},
        {"other", [](const CaseFigures& f) { return double(f.requests.other); }, 0, false},
        {"vault_saves", [](const CaseFigures& f) { return double(f.vaultSaves); }, 0, false},
        {"preference_writes", [](const CaseFigures& f) { return double(f.preferenceWrites); }, 0, false},
        {"rss_mib", [](const CaseFigures& f) { return f.rssMiB; }, 1, true},
        {"rss_ready_mib", [](const CaseFigures& f) { return f.rssReadyMiB; }, 1, false},
        {"heap_mib", [](const CaseFigures& f) { return f.heapMiB; }, 1, false},
        {"heap_ready_mib", [](const CaseFigures& f) { return f.heapReadyMiB; }, 1, false},
        {"objects", [](const CaseFigures& f) { return double(f.objects); }, 0, false},
        {"timers", [](const CaseFigures& f) { return double(f.timers); }, 0, false},
    };
    return all;
}

// The medians as a table, a case a row, with the ratios to the case before.
void printTable(const QList<int>& sizes, const std::map<int, std::vector<CaseFigures>>& runs)
{
    QStringList header{QStringLiteral("conversations")};
    for (const Column& column : columns())
        header.append(QString::fromLatin1(column.name));
    header += {QStringLiteral("requests_per_conversation"), QStringLiteral("heap_kib_per_conversation")};
    std::fprintf(stderr, "\n| %s |\n", qPrintable(header.join(QStringLiteral(" | "))));
    // One bar at the start and "---|" for each column make the rule that a Markdown table needs
    // under its header.
    std::fprintf(stderr, "|%s\n", qPrintable(QStringLiteral("---|").repeated(header.size())));
    for (const int size : sizes) {
        const std::vector<CaseFigures>& cases = runs.at(size);
        QStringList row{QString::number(size)};
        for (const Column& column : columns())
            row.append(QString::number(medianOf(cases, column.field), 'f', column.decimals));
        // With 1,250 requests for 400 conversations this prints 3.125. Under linear growth the
        // figure stays about the same from case to case.
        row.append(QString::number(medianOf(cases, [](const CaseFigures& f) { return double(f.requests.total); }) / size, 'f', 3));
        // The heap's growth from ready to the end, in KiB for each conversation: 20 MiB before and
        // 60 after with 400 conversations give 40 * 1024 / 400 = 102.4. The difference is formed
        // within each run and the median taken after that.
        row.append(QString::number(
            medianOf(cases, [](const CaseFigures& f) { return f.heapMiB - f.heapReadyMiB; }) * 1024.0 / size, 'f', 1));
        std::fprintf(stderr, "| %s |\n", qPrintable(row.join(QStringLiteral(" | "))));
    }
    // Begins at 1, as the smallest case has none before it; with a single case no ratios are
    // printed.
    for (qsizetype i = 1; i < sizes.size(); ++i) {
        QStringList ratios;
        // How much larger the case is: 400 over 25 is 16. A figure growing in proportion has a
        // ratio of about 16 too.
        const double scale = double(sizes.at(i)) / sizes.at(i - 1);
        for (const Column& column : columns())
            if (column.ratio)
                ratios.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(column.name))
                                  .arg(medianOf(runs.at(sizes.at(i)), column.field)
                                           / medianOf(runs.at(sizes.at(i - 1)), column.field),
                                       0, 'f', 2));
        std::fprintf(stderr, "%d over %d (scale %.2f): %s\n", sizes.at(i), sizes.at(i - 1), scale,
                     qPrintable(ratios.join(QStringLiteral(", "))));
    }
}

void BM_NewConversationsCaughtUpAtStart(benchmark::State& state)
{
    const QList<int> sizes = caseSizes();
    // Outside the loop, because the counters and the table are made from it after the iteration
    // has ended.
    std::map<int, std::vector<CaseFigures>> runs;
    for (auto _ : state) {
        // All cases are filled before the first run. The vector keeps their temporary folders
        // alive until the last run is over.
        std::vector<FilledCase> filled;
        for (const int size : sizes) {
            filled.push_back(fillCase(size));
            if (!filled.back().failure.isEmpty()) {
                state.SkipWithError(filled.back().failure.toStdString().c_str());
                return;
            }
        }
        const bool perf = qEnvironmentVariableIsSet("YORV_NEW_CONVERSATIONS_PERF");
        for (int run = 0; run < runsPerCase(); ++run) {
            // The cases in turn, so that a change of the machine's load
            // meets all of them.
            for (const FilledCase& one : filled) {
                // Only the largest case is recorded, and each of its runs is.
                CaseFigures figures = runCase(one, run, perf && one.senders == sizes.last());
                if (!figures.failure.isEmpty()) {
                    state.SkipWithError(figures.failure.toStdString().c_str());
                    return;
                }
                runs[one.senders].push_back(std::move(figures));
            }
        }
        // The reported time is the median start of the largest case, so filling, copying and the
        // waits for "ready" do not appear in it.
        state.SetIterationTime(medianOf(runs.at(sizes.last()), [](const CaseFigures& f) { return f.seconds; }));
    }
    state.counters["runs"] = runsPerCase();
    for (const int size : sizes) {
        // Gives counter names such as seconds_400.
        const std::string suffix = "_" + std::to_string(size);
        for (const Column& column : columns())
            state.counters[column.name + suffix] = medianOf(runs.at(size), column.field);
        state.counters["requests_per_conversation" + suffix] =
            medianOf(runs.at(size), [](const CaseFigures& f) { return double(f.requests.total); }) / size;
    }
    for (qsizetype i = 1; i < sizes.size(); ++i) {
        // The larger case comes first in the name, as in seconds_ratio_400_25.
        const std::string pair = "_" + std::to_string(sizes.at(i)) + "_" + std::to_string(sizes.at(i - 1));
        const double scale = double(sizes.at(i)) / sizes.at(i - 1);
        for (const Column& column : columns())
            if (column.ratio)
                state.counters[std::string(column.name) + "_ratio" + pair] =
                    medianOf(runs.at(sizes.at(i)), column.field) / medianOf(runs.at(sizes.at(i - 1)), column.field);
        // Reads the counter that the loop above has just set, so the "seconds" column has to keep
        // its ratio flag. Example: 0.5 s for 25 and 6 s for 400 give a ratio of 12 over a scale of
        // 16, that is 0.75, which is below linear growth.
        state.counters["time_ratio_over_scale" + pair] = state.counters["seconds_ratio" + pair] / scale;
    }
    printTable(sizes, runs);
}
// One iteration is enough, as it repeats the cases itself, and manual time makes the library
// report the value given to SetIterationTime.
BENCHMARK(BM_NewConversationsCaughtUpAtStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    // A platform set by the caller is kept; otherwise no display is needed. It has to be in the
    // environment before the application object is made, and the child processes inherit it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Looked up by hand, because the heap and the object hooks have to be set up before the
    // QApplication exists, and the parser runs only after it.
    const bool fillChild = argc > 1 && std::string(argv[1]) == "--fill";
    const bool startChild = argc > 1 && std::string(argv[1]) == "--start";
    if (fillChild || startChild) {
        if (startChild) {
            // As the application's own start sets the heap up.
            mapLargeBlocksApart();
            // Before the QApplication, so that this object and all those it creates are in the
            // census.
            followObjects();
        }
        // The children need the widgets' application, as the start shows a real screen.
        QApplication app(argc, argv);
        QCommandLineParser parser;
        // These names have to match the ones childArguments passes; process() ends the program on
        // an option it does not know.
        parser.addOptions({{QStringLiteral("fill"), QStringLiteral("make the accounts")},
                           {QStringLiteral("start"), QStringLiteral("start and catch up")},
                           {QStringLiteral("url"), QStringLiteral("backend address"), QStringLiteral("url")},
                           {QStringLiteral("anon-key"), QStringLiteral("anonymous key"), QStringLiteral("key")},
                           {QStringLiteral("data"), QStringLiteral("data folder"), QStringLiteral("dir")},
                           {QStringLiteral("username"), QStringLiteral("B's user name"), QStringLiteral("name")},
                           {QStringLiteral("senders"), QStringLiteral("contacts"), QStringLiteral("count")}});
        parser.process(app);
        // In the order of the fields of ChildOptions. A count that is no number becomes 0.
        const ChildOptions options{parser.value(QStringLiteral("url")), parser.value(QStringLiteral("anon-key")),
                                   parser.value(QStringLiteral("data")), parser.value(QStringLiteral("username")),
                                   parser.value(QStringLiteral("senders")).toInt()};
        // On success both functions leave through _exit, so a return from here means an error and
        // gives the exit code 1.
        return fillChild ? fill(options) : start(options);
    }
    // The parent shows nothing and does without widgets, but its child processes, the waits that
    // run the event loop and applicationFilePath() need an application object.
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
