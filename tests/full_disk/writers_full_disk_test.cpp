// Every writer of a file this program replaces, on a disk that fills up:
// a write that fails part-way leaves the old file byte for byte, the failure
// reaches the caller (a full disk told apart by its kind), and the same
// write succeeds once room is made again. The disk is a small tmpfs of the
// test's own; where it cannot be mounted, the checked replacement's
// write-failure hook stands in for the writers that go through it, and the
// others are skipped.
#include "platform/app_folders.h"
#include "platform/image_file.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "plugins/transfer_queue/transfer_task_store.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "services/avatars/avatar_cache_service.h"
#include "services/identity/crypto_primitives.h"
#include "services/media/media_save_service.h"

#include "tests/plugins/fixed_master_key.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/media_probe.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace {

using yorv::platform::PlatformError;
using yorv::test::FillableFolder;

constexpr qint64 kDiskBytes = 4 * 1024 * 1024;
// Room left on the filled disk, and a new version larger than that: the
// write fails part-way. Both stay under the 16 KiB Qt keeps in a file's
// buffer, where a failed flush went unseen.
constexpr qint64 kRoomLeft = 4 * 1024;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writePlain(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// The files of the folder but the filler (hidden ones too: temporaries).
QStringList filesOf(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    names.removeAll(QStringLiteral("filler"));
    return names;
}

// Version 1 is small; version 2 and later are over the room left.
QByteArray contentOf(int version)
{
    if (version == 1)
        return QByteArrayLiteral("version one");
    return QByteArray(10 * 1024, char('a' + version));
}

// How a write ended: written, or failed, with the kind where the writer
// hands the PlatformError on (an avatar's copy only answers "no copy").
struct Outcome {
    bool failed = false;
    std::optional<PlatformError::Kind> kind;
    std::string text;

    static Outcome ok() { return {}; }
    static Outcome of(const PlatformError& error) { return {true, error.kind(), error.what()}; }
};

// Runs one write: a PlatformError is its failure.
Outcome outcomeOf(const std::function<void()>& write)
{
    try {
        write();
        return Outcome::ok();
    } catch (const PlatformError& error) {
        return Outcome::of(error);
    }
}

// One writer of the table, with its file in the folder given.
class Writer {
public:
    virtual ~Writer() = default;
    // Only on a real small filesystem: the writer does not write through
    // the checked replacement the hook works on.
    virtual bool needsRealDisk() const { return false; }
    virtual void start(const QString& folder) = 0;
    virtual Outcome write(int version) = 0;
    // The file as it is on disk, to compare byte for byte.
    virtual QByteArray snapshot() = 0;
    // Whether a fresh reader finds the version's whole content.
    virtual bool holds(int version) = 0;
};

class VaultWriter final : public Writer {
public:
    void start(const QString& folder) override
    {
        m_path = QDir(folder).filePath(QStringLiteral("secure_storage.vault"));
        m_vault = open();
    }
    Outcome write(int version) override
    {
        return outcomeOf([&] {
            yorv::test::runTask(m_vault->write(kKey, QString::fromLatin1(contentOf(version))));
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    // Read by a vault of its own, as another process or the next start reads it.
    bool holds(int version) override
    {
        return yorv::test::runTask(open()->read(kKey)) == QString::fromLatin1(contentOf(version));
    }

private:
    std::shared_ptr<yorv::plugins::VaultSecureStorage> open() const
    {
        return std::make_shared<yorv::plugins::VaultSecureStorage>(
            m_path, std::make_shared<yorv::test::FixedMasterKey>(QByteArray(32, '\x42')));
    }

    static inline const QString kKey = QStringLiteral("private_key_u1");
    QString m_path;
    std::shared_ptr<yorv::plugins::VaultSecureStorage> m_vault;
};

class PreferencesWriter final : public Writer {
public:
    void start(const QString& folder) override
    {
        m_path = QDir(folder).filePath(QStringLiteral("preferences.json"));
        m_preferences = std::make_unique<yorv::plugins::JsonPreferences>(m_path);
    }
    Outcome write(int version) override
    {
        if (m_preferences->setString(kKey, QString::fromLatin1(contentOf(version))))
            return Outcome::ok();
        const std::optional<PlatformError> error = m_preferences->lastWriteError();
        return error ? Outcome::of(*error) : Outcome{true, std::nullopt, "no reason given"};
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override
    {
        return yorv::plugins::JsonPreferences(m_path).getString(kKey) == QString::fromLatin1(contentOf(version));
    }

private:
    static inline const QString kKey = QStringLiteral("first_login_time_u1");
    QString m_path;
    std::unique_ptr<yorv::plugins::JsonPreferences> m_preferences;
};

class TaskStoreWriter final : public Writer {
public:
    bool needsRealDisk() const override { return true; }
    void start(const QString& folder) override
    {
        m_path = QDir(folder).filePath(QStringLiteral("transfer_tasks.db"));
        m_store = std::make_unique<yorv::plugins::TransferTaskStore>(m_path);
    }
    Outcome write(int version) override
    {
        return outcomeOf([&] {
            m_store->put(recordOf(version), false);
        });
    }
    // SQLite keeps its changes in its journal: the rows are what is compared.
    QByteArray snapshot() override
    {
        QByteArray rows;
        for (const yorv::plugins::StoredTransfer& stored : m_store->all())
            rows += stored.record.task.taskId.toUtf8() + ' ' + stored.record.reason.toUtf8() + '\n';
        return rows;
    }
    bool holds(int version) override
    {
        const auto stored = yorv::plugins::TransferTaskStore(m_path).find(QStringLiteral("task-1"));
        return stored && stored->record.reason == QString::fromLatin1(contentOf(version));
    }

private:
    static yorv::platform::TransferRecord recordOf(int version)
    {
        yorv::platform::TransferRecord record;
        record.task.taskId = QStringLiteral("task-1");
        record.task.url = QUrl(QStringLiteral("http://127.0.0.1:1/object"));
        record.task.filename = QStringLiteral("object.enc");
        record.reason = QString::fromLatin1(contentOf(version));
        return record;
    }

    QString m_path;
    std::unique_ptr<yorv::plugins::TransferTaskStore> m_store;
};

class AvatarWriter final : public Writer {
public:
    ~AvatarWriter() override
    {
        yorv::platform::AppFolders::setOverride(QString());
        AvatarCacheService::instance()->resetForTesting();
    }
    void start(const QString& folder) override
    {
        yorv::platform::AppFolders::setOverride(folder);
        AvatarCacheService::instance()->resetForTesting();
        // The cache's entries in preferences sit on a disk with room.
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(
            std::make_shared<yorv::plugins::JsonPreferences>(m_elsewhere.filePath(QStringLiteral("preferences.json"))));
        m_path = QDir(QDir(folder).filePath(AvatarCacheService::kFolderName))
                     .filePath(AvatarCacheService::cacheFileName(QStringLiteral("u1")));
    }
    Outcome write(int version) override
    {
        const QString picked = m_elsewhere.filePath(QStringLiteral("picked_%1.jpg").arg(version));
        writePlain(picked, contentOf(version));
        const std::optional<QString> cached = yorv::test::runTask(AvatarCacheService::instance()->cacheAvatar(
            QStringLiteral("http://127.0.0.1:1/storage/v1/object/public/avatars/u1/a_%1.jpg").arg(version),
            QStringLiteral("u1"), picked));
        return cached ? Outcome::ok() : Outcome{true, std::nullopt, "no copy"};
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override { return readFile(m_path) == contentOf(version); }

private:
    QTemporaryDir m_elsewhere;
    QString m_path;
};

class ThumbnailWriter final : public Writer {
public:
    void start(const QString& folder) override
    {
        m_video = m_elsewhere.filePath(QStringLiteral("clip.mp4"));
        yorv::test::VideoFixture fixture;
        fixture.width = 160;
        fixture.height = 120;
        fixture.withAudio = false;
        yorv::test::writeTestVideo(m_video, fixture);
        m_path = QDir(folder).filePath(QStringLiteral("video_thumb_m1.jpg"));
    }
    Outcome write(int version) override
    {
        yorv::platform::ThumbnailRequest request;
        request.maxWidth = widthOf(version);
        request.atMs = 500;
        return outcomeOf([&] {
            yorv::plugins::FfmpegVideoTools().createThumbnail(m_video, m_path, request);
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override { return QImage(m_path).width() == widthOf(version); }

private:
    static int widthOf(int version) { return 20 + 20 * version; }
    QTemporaryDir m_elsewhere;
    QString m_video;
    QString m_path;
};

class DecryptedCopyWriter final : public Writer {
public:
    void start(const QString& folder) override { m_path = QDir(folder).filePath(QStringLiteral("voice_m1.m4a")); }
    Outcome write(int version) override
    {
        const QString sealed = m_elsewhere.filePath(QStringLiteral("voice_%1.enc").arg(version));
        writePlain(sealed, CryptoPrimitives::aesGcmEncrypt(m_key, m_nonce, contentOf(version)));
        return outcomeOf([&] {
            CryptoPrimitives::aesGcmDecryptFile(m_key, m_nonce, sealed, m_path);
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override { return readFile(m_path) == contentOf(version); }

private:
    QTemporaryDir m_elsewhere;
    QByteArray m_key = QByteArray(32, '\x17');
    QByteArray m_nonce = QByteArray(12, '\x05');
    QString m_path;
};

// A camera photo: written whole under its name, or not at all.
class CameraPhotoWriter final : public Writer {
public:
    void start(const QString& folder) override { m_path = QDir(folder).filePath(QStringLiteral("camera_photo.jpg")); }
    Outcome write(int version) override
    {
        // Noise: its JPEG is far over the room left.
        QImage picture(widthOf(version), 120, QImage::Format_RGB32);
        quint32 seed = quint32(version) * 2654435761u;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) >> 8);
        return outcomeOf([&] {
            yorv::platform::writeImageFile(picture, m_path, "JPEG", 92);
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override { return QImage(m_path).width() == widthOf(version); }

private:
    static int widthOf(int version) { return 100 + 20 * version; }
    QString m_path;
};

// A voice note the encoder writes by name: it takes its name only once it
// is whole, so a full disk part-way leaves the note before it.
class VoiceNoteWriter final : public Writer {
public:
    bool needsRealDisk() const override { return true; }
    void start(const QString& folder) override { m_path = QDir(folder).filePath(QStringLiteral("voice_note.m4a")); }
    Outcome write(int version) override
    {
        const QByteArray pcm = yorv::test::sinePcm(secondsOf(version));
        return outcomeOf([&] {
            yorv::plugins::AacM4aWriter writer(m_path, {});
            writer.write({reinterpret_cast<const int16_t*>(pcm.constData()), std::size_t(pcm.size()) / 2});
            writer.finish();
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override
    {
        const yorv::test::AudioProbe probe = yorv::test::probeAudio(m_path);
        return probe.error.isEmpty() && std::abs(probe.durationSeconds - secondsOf(version)) < 0.2;
    }

private:
    static double secondsOf(int version) { return 1.0 + 0.5 * version; }
    QString m_path;
};

// A video the compressor writes by name, as the voice note.
class CompressedVideoWriter final : public Writer {
public:
    bool needsRealDisk() const override { return true; }
    void start(const QString& folder) override
    {
        m_source = m_elsewhere.filePath(QStringLiteral("picked.mp4"));
        yorv::test::VideoFixture fixture;
        fixture.width = 320;
        fixture.height = 240;
        fixture.seconds = 1.0;
        yorv::test::writeTestVideo(m_source, fixture);
        m_path = QDir(folder).filePath(QStringLiteral("compressed.mp4"));
    }
    Outcome write(int version) override
    {
        yorv::platform::VideoCompression settings;
        settings.targetHeight = heightOf(version);
        settings.preset = QStringLiteral("ultrafast");
        const std::atomic_bool cancelled = false;
        return outcomeOf([&] {
            yorv::plugins::FfmpegVideoTools().compress(m_source, m_path, settings, [](double) {}, cancelled);
        });
    }
    QByteArray snapshot() override { return readFile(m_path); }
    bool holds(int version) override
    {
        try {
            return yorv::plugins::FfmpegVideoTools().probe(m_path).height == heightOf(version);
        } catch (const PlatformError&) {
            return false;
        }
    }

private:
    static int heightOf(int version) { return 80 + 40 * version; }
    QTemporaryDir m_elsewhere;
    QString m_source;
    QString m_path;
};

// A picture saved to the user's Downloads folder over one saved before
// under the same name (the same moment). Its failure is the save's own
// error, which the window shows; the copy goes through a part file of its
// own, so only a real small disk can refuse it.
class SavedPictureWriter final : public Writer {
public:
    ~SavedPictureWriter() override { qunsetenv("YORV_DOWNLOADS_DIR"); }
    bool needsRealDisk() const override { return true; }
    void start(const QString& folder) override
    {
        qputenv("YORV_DOWNLOADS_DIR", QFile::encodeName(folder));
        m_path = QDir(folder).filePath(MediaSaveService::imageFileName(kTaken));
    }
    Outcome write(int version) override
    {
        try {
            MediaSaveService::saveImage(contentOf(version), kTaken);
            return Outcome::ok();
        } catch (const std::runtime_error& error) {
            return {true, std::nullopt, error.what()};
        }
    }
    QByteArray snapshot() override { return readFile(m_path); }
    // Nothing but the picture is left: no part file of a failed save.
    bool holds(int version) override
    {
        const QStringList names = QDir(QFileInfo(m_path).absolutePath()).entryList(QDir::Files | QDir::Hidden);
        return readFile(m_path) == contentOf(version) && names.filter(QStringLiteral(".part")).isEmpty();
    }

private:
    static inline const QDateTime kTaken = QDateTime(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);
    QString m_path;
};

// The local backend's object store: an upload over an object's name
// (x-upsert), whose old bytes stay until a new object is whole in place.
class BackendObjectWriter final : public Writer {
public:
    bool needsRealDisk() const override { return true; }
    // Only the objects on the small disk (its database on one with room),
    // so that nothing but the object's own write meets the full disk.
    void start(const QString& folder) override
    {
        ASSERT_TRUE(QFile::link(folder, m_data.filePath(QStringLiteral("objects"))));
        ASSERT_TRUE(m_backend.start({}, m_data.path())) << m_backend.errorText().toStdString();
        const QJsonObject session =
            QJsonDocument::fromJson(send("POST", QStringLiteral("/auth/v1/signup"),
                                         QJsonDocument(QJsonObject{{"email", "full@chat.example"},
                                                                   {"password", "secret123"}})
                                             .toJson(),
                                         "application/json")
                                        .second)
                .object();
        m_token = session.value("access_token").toString();
        const QString userId = session.value("user").toObject().value("id").toString();
        m_object = QStringLiteral("/storage/v1/object/media_files/encrypted_voice_messages/%1/%2.enc")
                       .arg(userId, QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    Outcome write(int version) override
    {
        const auto [status, body] = send("POST", m_object, contentOf(version), "application/octet-stream");
        if (status == 200)
            return Outcome::ok();
        const QJsonObject error = QJsonDocument::fromJson(body).object();
        // A full disk is the server's failure (500), with the system's reason.
        EXPECT_EQ(status, 500) << body.toStdString();
        EXPECT_EQ(error.value("statusCode").toString(), QStringLiteral("500"));
        return {true, std::nullopt, error.value("message").toString().toStdString()};
    }
    QByteArray snapshot() override { return send("GET", m_object, {}, {}).second; }
    bool holds(int version) override { return snapshot() == contentOf(version); }

private:
    std::pair<int, QByteArray> send(const QByteArray& method, const QString& path, const QByteArray& body,
                                    const QByteArray& type)
    {
        QNetworkRequest request(QUrl(m_backend.url() + path));
        request.setRawHeader("apikey", m_backend.anonKey().toUtf8());
        if (!m_token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
        if (!type.isEmpty())
            request.setRawHeader("Content-Type", type);
        request.setRawHeader("x-upsert", "true");
        std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
        yorv::test::waitUntil([&] { return reply->isFinished(); });
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }

    QTemporaryDir m_data;
    yorv::test::LocalBackendProcess m_backend;
    QNetworkAccessManager m_network;
    QString m_token;
    QString m_object;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Writer>()> make;
    // Whether the failure reaches the caller as a PlatformError of its kind.
    bool kindReachesCaller;
    // The reason the caller is given; null where it is only logged.
    const char* reason;
    // The room left when the disk is filled.
    qint64 roomLeft = kRoomLeft;
};

TEST(WritersOnAFullDiskTest, AFailedWriteLeavesTheOldFileAndALaterOneSucceeds)
{
    const char* const noSpace = "No space left on device";
    const Case cases[] = {
        {"vault", [] { return std::make_unique<VaultWriter>(); }, true, noSpace},
        {"preferences", [] { return std::make_unique<PreferencesWriter>(); }, true, noSpace},
        {"transfer task store", [] { return std::make_unique<TaskStoreWriter>(); }, true, "database or disk is full"},
        {"avatar cache", [] { return std::make_unique<AvatarWriter>(); }, false, nullptr},
        // A small picture: its JPEG may take less than a page.
        {"video thumbnail", [] { return std::make_unique<ThumbnailWriter>(); }, true, noSpace, 0},
        {"decrypted copy", [] { return std::make_unique<DecryptedCopyWriter>(); }, true, noSpace},
        {"local backend object", [] { return std::make_unique<BackendObjectWriter>(); }, false, noSpace},
        {"picture saved to Downloads", [] { return std::make_unique<SavedPictureWriter>(); }, false,
         "Could not write the file"},
        {"camera photo", [] { return std::make_unique<CameraPhotoWriter>(); }, true, noSpace},
        {"voice note encoder", [] { return std::make_unique<VoiceNoteWriter>(); }, true, noSpace},
        {"video compressor", [] { return std::make_unique<CompressedVideoWriter>(); }, true, noSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillableFolder folder(kDiskBytes);
        ASSERT_TRUE(folder.isValid());
        std::unique_ptr<Writer> writer = c.make();
        if (!folder.isReal() && writer->needsRealDisk()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.name, qPrintable(folder.whyNotReal()));
            continue;
        }
        writer->start(folder.path());
        ASSERT_FALSE(writer->write(1).failed) << "the first version, with room";
        ASSERT_TRUE(writer->holds(1));
        const QByteArray before = writer->snapshot();
        ASSERT_FALSE(before.isEmpty());

        const QStringList files = filesOf(folder.path());
        ASSERT_TRUE(folder.fill(c.roomLeft));
        const Outcome failed = writer->write(2);
        EXPECT_TRUE(failed.failed) << "a write on a full disk reported success";
        if (c.kindReachesCaller) {
            EXPECT_EQ(failed.kind, PlatformError::Kind::DiskFull) << failed.text;
        }
        if (c.reason) {
            EXPECT_NE(failed.text.find(c.reason), std::string::npos) << failed.text;
        }
        EXPECT_EQ(writer->snapshot(), before) << "the old file was changed";
        EXPECT_EQ(filesOf(folder.path()), files) << "a failed write left a file behind";
        // Still full: a second try fails the same way and changes nothing.
        EXPECT_TRUE(writer->write(3).failed);
        EXPECT_EQ(writer->snapshot(), before);

        folder.makeRoom();
        const Outcome later = writer->write(4);
        EXPECT_FALSE(later.failed) << later.text;
        EXPECT_TRUE(writer->holds(4));
    }
}

} // namespace
