// A headless messenger client for end-to-end tests: signs one user up or in
// on the given backend, starts the message service and answers line
// commands on standard input, one answer line each on standard output.
//
//   conv <peer user id>        -> "conv <conversation id>"
//   send <conversation> <text> -> "sent <message id> <true|false>"
//   open <conversation>        -> "opened <true|false>"
//   dump                       -> "rows <JSON array of the local messages>"
//   sync                       -> "synced <true|false>"
//   burst <conversation> <count> <prefix>
//                              -> "burst <texts on the backend>" (see burstTexts)
//   image <conversation> <path> -> "image <message id> <true|false>": the
//                                 picture encrypted for the other participant,
//                                 uploaded and its row written as a send does
//   remote <message id>        -> "remote <the backend's row as JSON, or null>"
//   retry                      -> "retried"
//   rekey                      -> "rekeyed" (a new key pair, as key setup on a new device)
//   checkkeys <peer user id>   -> "checked <true|false>": the conversation screen's key
//                                 check, on one service kept between checks, so that
//                                 true means a version it had not seen

//   secrets                    -> "secrets <count of stored shared keys>" (never their values)
//   stop                       -> "stopped", then the program ends

#include "backend/supabase_client.h"
#include "database/app_database.h"
#include "platform/app_folders.h"
#include "platform/file_replacement.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "plugins/preferences/json_preferences.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "services/identity/encryption_service.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/sync_marks.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/uuid.h"

#include <QCommandLineParser>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Test-only secure storage: entries in a file of the peer's own data folder,
// so that a restarted peer keeps its private key. Never used by the product.
class FileSecureStorage final : public yorv::platform::SecureStorage {
public:
    explicit FileSecureStorage(QString path) : m_path(std::move(path))
    {
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly))
            m_values = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!m_values.contains(key))
            co_return std::nullopt;
        co_return m_values.value(key).toString();
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        m_values.insert(key, value);
        save();
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        m_values.remove(key);
        save();
        co_return;
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        QMap<QString, QString> all;
        for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
            all.insert(it.key(), it.value().toString());
        co_return all;
    }

private:
    void save()
    {
        // Whole or not at all, as the program writes its own files; a failed
        // write keeps the values the peer had before.
        try {
            yorv::platform::replaceFileContents(
                m_path, QJsonDocument(QJsonObject::fromVariantMap(m_values)).toJson(QJsonDocument::Compact));
        } catch (const yorv::platform::PlatformError& error) {
            std::cerr << "peer preferences not written: " << error.what() << std::endl;
        }
    }
    QString m_path;
    QVariantMap m_values;
};

void answer(const QString& line)
{
    std::cout << line.toStdString() << std::endl;
}

QJsonObject rowJson(const Message& m)
{
    return QJsonObject{{QStringLiteral("id"), m.id},
                       {QStringLiteral("conversation_id"), m.conversationId},
                       {QStringLiteral("sender_id"), m.senderId},
                       {QStringLiteral("content"), m.content.value_or(QString())},
                       {QStringLiteral("status"), m.status},
                       {QStringLiteral("sequence_number"), m.sequenceNumber},
                       {QStringLiteral("created_at"), m.createdAt.toIsoUtc()},
                       {QStringLiteral("has_server_time"), m.serverTimestamp.has_value()}};
}

struct Options {
    QString url;
    QString anonKey;
    QString username;
    QString password;
};

QCoro::Task<QString> signIn(Options options)
{
    auto& client = yorv::backend::SupabaseClient::instance();
    const QString email = options.username + QStringLiteral("@yorv.chat");
    auto session = co_await client.auth().signInWithPassword(email, options.password);
    if (!session.ok()) {
        const QJsonObject metadata{{QStringLiteral("username"), options.username}};
        session = co_await client.auth().signUp(email, options.password, metadata);
    }
    if (!session.ok())
        throw std::runtime_error(session.error().toString().toStdString());
    const QString userId = session->user.id;
    const QJsonObject profile{{QStringLiteral("id"), userId},
                              {QStringLiteral("username"), options.username},
                              {QStringLiteral("display_name"), options.username}};
    const yorv::backend::QueryBuilder insert = client.from(QStringLiteral("profiles")).insert(profile);
    (void)co_await insert.execute(); // 23505 when it exists already
    EncryptionService keys;
    if (!co_await keys.hasUserKeys(userId))
        co_await keys.generateUserKeys(userId);
    // The account's first sign-in on this data folder fixes where its
    // history starts, as the application's store set-up does.
    const std::optional<User> current = co_await DatabaseService::instance().getCurrentUser();
    const auto preferences = yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if ((!current || current->id != userId) && preferences)
        SyncMarks::startAfresh(*preferences, userId,
                               SyncMarks::signInTime(*session).value_or(Clock::current()->now().toUTC()));
    co_await DatabaseService::instance().initializeCurrentUser(options.username, email, userId, options.username);
    co_return userId;
}

// Many texts from this peer at once, for load tests and benchmarks: texts
// "<prefix> 0" .. "<prefix> count-1", each encrypted for the other participant
// by this peer's engine exactly as a send encrypts it, written as the same
// rows a send writes, in bulk inserts of kBurstBatch rows in that order (the
// backend stamps each row's created_at as it inserts it). They are not kept
// in this peer's own store. Answers "burst <n>" with the number of texts the
// backend took; fewer than count means a batch was refused (the peer's log
// says why). Use from a test or benchmark through E2ePeer::burst:
//
//   const QString conv = peer.command("conv " + otherUserId, "conv ").mid(5);
//   const int sent = peer.burst(conv, 10000, QStringLiteral("text")); // 10000
constexpr int kBurstBatch = 250;

QCoro::Task<int> burstTexts(QString conversation, int count, QString prefix)
{
    auto& client = yorv::backend::SupabaseClient::instance();
    const std::shared_ptr<MessagingContext> context = MessagingContext::processDefault();
    const std::optional<QString> me = context->currentUserId ? context->currentUserId() : std::nullopt;
    const std::optional<Chat> chat = co_await DatabaseService::instance().getChatById(conversation);
    const QString recipient = chat ? chat->participantId.value_or(QString()) : QString();
    if (!me || !Uuid::isValid(recipient) || !context->encryptMessage)
        throw std::runtime_error("burst: no signed-in user or no direct conversation with that id (use conv first)");
    int stored = 0;
    for (int first = 0; first < count; first += kBurstBatch) {
        QJsonArray rows;
        for (int i = first; i < std::min(count, first + kBurstBatch); ++i) {
            const MessagingCipherText encrypted =
                co_await context->encryptMessage(QStringLiteral("%1 %2").arg(prefix).arg(i), *me, recipient, conversation);
            rows.append(QJsonObject{{QStringLiteral("id"), Uuid::generateV4()},
                                    {QStringLiteral("conversation_id"), conversation},
                                    {QStringLiteral("sender_id"), *me},
                                    {QStringLiteral("content"), QString()},
                                    {QStringLiteral("encrypted_content"), encrypted.encrypted},
                                    {QStringLiteral("encryption_metadata"), encrypted.json},
                                    {QStringLiteral("is_encrypted"), true},
                                    {QStringLiteral("message_type"), QStringLiteral("text")},
                                    {QStringLiteral("status"), QStringLiteral("sent")}});
        }
        const yorv::backend::QueryBuilder insert = client.from(QStringLiteral("messages")).insert(rows);
        const auto answer = co_await insert.execute();
        if (!answer.ok()) {
            std::cerr << "burst: a batch was refused: " << answer.error().toString().toStdString() << std::endl;
            break;
        }
        stored += static_cast<int>(rows.size());
    }
    co_return stored;
}

// A picture sent the way the upload manager sends one, without a queue:
// the object is the file's ciphertext with its tag, the row names it.
QCoro::Task<QString> sendImage(QString conversation, QString path)
{
    auto& client = yorv::backend::SupabaseClient::instance();
    const std::shared_ptr<MessagingContext> context = MessagingContext::processDefault();
    const std::optional<QString> me = context->currentUserId ? context->currentUserId() : std::nullopt;
    const std::optional<Chat> chat = co_await DatabaseService::instance().getChatById(conversation);
    const QString recipient = chat ? chat->participantId.value_or(QString()) : QString();
    QFile file(path);
    if (!me || !Uuid::isValid(recipient) || !file.open(QIODevice::ReadOnly))
        throw std::runtime_error("image: no signed-in user, no direct conversation (use conv first) or no such file");
    EncryptionService keys;
    const EncryptedData sealed = co_await keys.encryptFileData(file.readAll(), *me, recipient, conversation);
    const QString id = Uuid::generateV4();
    const QString object = media_transfer::objectPath(QStringLiteral("image"), *me, id);
    const yorv::backend::StorageBucket bucket = client.storage().from(QLatin1String(media_transfer::kBucket));
    yorv::backend::UploadOptions options;
    options.upsert = true;
    const auto uploaded = co_await bucket.upload(object, QByteArray::fromBase64(sealed.encrypted.toLatin1()), options);
    if (!uploaded.ok())
        throw std::runtime_error(uploaded.error().toString().toStdString());
    const QJsonObject row{{QStringLiteral("id"), id},
                          {QStringLiteral("conversation_id"), conversation},
                          {QStringLiteral("sender_id"), *me},
                          {QStringLiteral("content"), QString()},
                          {QStringLiteral("type"), QStringLiteral("image")},
                          {QStringLiteral("message_type"), QStringLiteral("image")},
                          {QStringLiteral("media_url"), bucket.publicUrl(object).toString()},
                          {QStringLiteral("is_encrypted"), true},
                          {QStringLiteral("encryption_metadata"),
                           QJsonObject{{QStringLiteral("iv"), sealed.iv}, {QStringLiteral("authTag"), QJsonValue()}}},
                          {QStringLiteral("status"), QStringLiteral("sent")}};
    const yorv::backend::QueryBuilder insert = client.from(QStringLiteral("messages")).insert(row);
    const auto inserted = co_await insert.execute();
    if (!inserted.ok())
        throw std::runtime_error(inserted.error().toString().toStdString());
    co_return id;
}

QCoro::Task<QJsonValue> remoteRow(QString messageId)
{
    const yorv::backend::QueryBuilder select = yorv::backend::SupabaseClient::instance()
                                                   .from(QStringLiteral("messages"))
                                                   .select(QStringLiteral("*"))
                                                   .eq(QStringLiteral("id"), messageId);
    const auto answer = co_await select.execute();
    if (!answer.ok() || answer->rows().isEmpty())
        co_return QJsonValue();
    co_return answer->rows().first();
}

QCoro::Task<void> handle(QString line)
{
    std::shared_ptr<MessageService> service = ProviderScope::root().read(messageServiceProvider).service();
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    try {
        if (command == QLatin1String("conv")) {
            const Chat chat = co_await DatabaseService::instance().getOrCreateDirectChat(rest.trimmed());
            co_await service->refreshConversationSubscription();
            answer(QStringLiteral("conv ") + chat.id);
        } else if (command == QLatin1String("send")) {
            const QString conversation = rest.section(QLatin1Char(' '), 0, 0);
            const QString text = rest.section(QLatin1Char(' '), 1);
            const QString id = Uuid::generateV4();
            answer(QStringLiteral("sending ") + id);
            const bool ok = co_await service->sendMessage(text, conversation, id);
            answer(QStringLiteral("sent %1 %2").arg(id, ok ? QStringLiteral("true") : QStringLiteral("false")));
        } else if (command == QLatin1String("open")) {
            ActiveChatManager::instance().setActiveChatId(rest.trimmed());
            const bool ok = co_await service->markConversationAsRead(rest.trimmed());
            answer(QStringLiteral("opened ") + (ok ? QStringLiteral("true") : QStringLiteral("false")));
        } else if (command == QLatin1String("dump")) {
            const QList<QueryRow> rows = co_await DatabaseService::instance().database().customSelect(
                QStringLiteral("SELECT id FROM messages ORDER BY sequence_number ASC"));
            QJsonArray out;
            for (const QueryRow& row : rows) {
                const std::optional<Message> message =
                    co_await DatabaseService::instance().getMessageById(row.value(QStringLiteral("id")).toText());
                if (message)
                    out.append(rowJson(*message));
            }
            answer(QStringLiteral("rows ") + QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
        } else if (command == QLatin1String("sync")) {
            const bool ok = co_await service->syncMessages();
            answer(QStringLiteral("synced ") + (ok ? QStringLiteral("true") : QStringLiteral("false")));
        } else if (command == QLatin1String("burst")) {
            const QString conversation = rest.section(QLatin1Char(' '), 0, 0);
            bool valid = false;
            const int count = rest.section(QLatin1Char(' '), 1, 1).toInt(&valid);
            const QString prefix = rest.section(QLatin1Char(' '), 2);
            if (!valid || count < 0)
                throw std::runtime_error("burst: usage: burst <conversation> <count> <prefix>");
            const int stored = co_await burstTexts(conversation, count, prefix);
            answer(QStringLiteral("burst ") + QString::number(stored));
        } else if (command == QLatin1String("image")) {
            const QString id = co_await sendImage(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1));
            answer(QStringLiteral("image %1 true").arg(id));
        } else if (command == QLatin1String("remote")) {
            const QJsonValue row = co_await remoteRow(rest.trimmed());
            answer(QStringLiteral("remote ") + (row.isObject() ? QString::fromUtf8(QJsonDocument(row.toObject()).toJson(QJsonDocument::Compact))
                                                               : QStringLiteral("null")));
        } else if (command == QLatin1String("retry")) {
            co_await service->processStatusRetryQueueImmediately();
            answer(QStringLiteral("retried"));
        } else if (command == QLatin1String("rekey")) {
            const std::optional<QString> me = MessagingContext::processDefault()->currentUserId();
            if (!me)
                throw std::runtime_error("rekey: no signed-in user");
            const std::shared_ptr<EncryptionService> keys = encryptionService();
            QCoro::Task<void> generating = keys->generateUserKeys(*me);
            co_await std::move(generating);
            answer(QStringLiteral("rekeyed"));
        } else if (command == QLatin1String("checkkeys")) {
            static const std::shared_ptr<EncryptionService> keys = encryptionService();
            QCoro::Task<QList<QPair<QString, bool>>> checking =
                keys->checkAndRefreshMultiplePublicKeys(QStringList{rest.trimmed()});
            const QList<QPair<QString, bool>> checked = co_await std::move(checking);
            const bool refreshed = !checked.isEmpty() && checked.first().second;
            answer(QStringLiteral("checked ") + (refreshed ? QStringLiteral("true") : QStringLiteral("false")));
        } else if (command == QLatin1String("secrets")) {
            const auto storage = yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
            QCoro::Task<QMap<QString, QString>> reading = storage->readAll();
            const QMap<QString, QString> all = co_await std::move(reading);
            const auto shared = std::count_if(all.keyBegin(), all.keyEnd(), [](const QString& key) {
                return key.startsWith(EncryptionService::kSharedSecretPrefix);
            });
            answer(QStringLiteral("secrets ") + QString::number(shared));
        } else if (command == QLatin1String("stop")) {
            service->dispose();
            answer(QStringLiteral("stopped"));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        } else {
            answer(QStringLiteral("error unknown command ") + command);
        }
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> start(Options options)
{
    try {
        yorv::backend::SupabaseOptions backendOptions;
        backendOptions.url = QUrl(options.url);
        backendOptions.anonKey = options.anonKey;
        co_await yorv::backend::SupabaseClient::initialize(backendOptions);
        const QString userId = co_await signIn(options);
        std::shared_ptr<MessageService> service = ProviderScope::root().read(messageServiceProvider).service();
        co_await service->initialize();
        co_await service->processStatusRetryQueueImmediately();
        answer(QStringLiteral("ready ") + userId);
    } catch (const std::exception& e) {
        answer(QStringLiteral("error ") + QString::fromUtf8(e.what()));
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(2); });
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{QStringLiteral("url"), QStringLiteral("backend address"), QStringLiteral("url")},
                       {QStringLiteral("anon-key"), QStringLiteral("anonymous key"), QStringLiteral("key")},
                       {QStringLiteral("username"), QStringLiteral("user name"), QStringLiteral("name")},
                       {QStringLiteral("password"), QStringLiteral("password"), QStringLiteral("password")},
                       {QStringLiteral("data"), QStringLiteral("data folder"), QStringLiteral("dir")}});
    parser.process(app);
    const QString data = parser.value(QStringLiteral("data"));
    QDir().mkpath(data);
    yorv::platform::AppFolders::setOverride(data);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    registry.provide<yorv::platform::Preferences>(
        std::make_shared<yorv::plugins::JsonPreferences>(QDir(data).filePath(QStringLiteral("preferences.json"))));
    registry.provide<yorv::platform::SecureStorage>(
        std::make_shared<FileSecureStorage>(QDir(data).filePath(QStringLiteral("test_secure_storage.json"))));
    // A headless client counts as being in the foreground.
    MessagingContext::setLifecycleStateOverride(QStringLiteral("resumed"));

    Options options{parser.value(QStringLiteral("url")), parser.value(QStringLiteral("anon-key")),
                    parser.value(QStringLiteral("username")), parser.value(QStringLiteral("password"))};
    QTimer::singleShot(0, &app, [options] { start(options); });

    // Lines are read on a thread of their own and handled on the interface
    // thread in order.
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line).trimmed();
            QMetaObject::invokeMethod(qApp, [text] { handle(text); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    reader.detach();
    return app.exec();
}
