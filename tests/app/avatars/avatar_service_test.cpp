/*
 * Runs the avatar services against a local backend that logs its requests, so the tests check how
 * often something was read or downloaded as well as the outcome. An upload goes through
 * AvatarService to storage, the profile row and the local cache; later look-ups, syncs and
 * broadcasts compare the profile with that cache. A second signed-in client plays another device,
 * and dropping the local copies makes this process a device that has seen nothing. The cache, the
 * decoded pictures and the change service are shared instances.
 */
#include "avatar_fixture.h"

#include "services/avatars/avatar_change_service.h"
#include "services/avatars/avatar_contacts.h"
#include "utils/uuid.h"
#include "services/avatars/avatar_sync.h"
#include "utils/image_file_loader.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include "backend/auth/session_store.h"
#include "backend/realtime/realtime_channel.h"
#include "tests/support/direct_database.h"

#include <QBuffer>

namespace {

using namespace avatar_test;

// Follows one upload to the places it reaches: the profile row, the stored object and the local
// cache with its two preference entries.
TEST_F(AvatarTest, UploadStoresTheCentredSquareAsA400JpegAndCachesThePickedFile)
{
    const QString userId = registerUser(newName());
    const QString picked = writeBandedPicture(m_dir.filePath(QStringLiteral("wide.png")), 1200, 800);
    const QString address = upload(userId, picked);
    ASSERT_TRUE(address.startsWith(m_backend.url() + QStringLiteral("/storage/v1/object/public/avatars/") + userId
                                   + QStringLiteral("/avatar_")))
        << address.toStdString();
    EXPECT_TRUE(address.endsWith(QStringLiteral(".jpg")));
    EXPECT_EQ(profileAvatarUrl(userId), address);

    // Downloads the object from its public address, since the cached copy holds the picked file
    // and would say nothing about what was stored. This is the one download counted at the end.
    const AvatarDownload stored = runTask(AvatarDownloader::fetch(address));
    ASSERT_TRUE(stored.ok()) << stored.error.toStdString();
    QBuffer buffer;
    buffer.setData(stored.bytes);
    QImageReader reader(&buffer);
    // The buffer has no file name, so the format is found from the bytes themselves.
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage image = reader.read();
    // Of 1200 by 800 pixels the centred square keeps the columns from 200 to 1000, and these 800
    // are halved to 400.
    ASSERT_EQ(image.size(), QSize(400, 400));
    // The red and blue side bands fell outside the centred square.
    for (const QPoint point : {QPoint(2, 200), QPoint(200, 200), QPoint(397, 200)}) {
        // JPEG does not keep colours exactly, so the green is checked with limits and not for
        // equality. The points at 2 and 397 lie close to the edges, where a shifted crop would
        // show first.
        const QColor pixel = image.pixelColor(point);
        EXPECT_GT(pixel.green(), 200) << point.x();
        EXPECT_LT(pixel.red(), 60) << point.x();
        EXPECT_LT(pixel.blue(), 60) << point.x();
    }

    // The cache holds the picked file's own bytes, under the new address.
    const auto cached = AvatarCacheService::instance()->cachedPathNow(userId);
    ASSERT_TRUE(cached);
    EXPECT_EQ(bytesOf(*cached), bytesOf(picked));
    // The address is stored twice, in the map of addresses and in the user's metadata, and both
    // have to name the new object.
    EXPECT_EQ(entry(AvatarCacheService::kUrlsKey).value(userId).toString(), address);
    EXPECT_EQ(entry(AvatarCacheService::kMetadataKey).value(userId).toObject().value(QStringLiteral("avatar_url")).toString(),
              address);
    EXPECT_EQ(pictureFetches(userId), 1) << "only the check above downloads";
}

// After a second upload the profile names the new object, which can be downloaded, while the first
// one no longer can.
TEST_F(AvatarTest, ANewPictureIsRecordedBeforeTheOldObjectIsRemoved)
{
    const QString userId = registerUser(newName());
    const QString first = upload(userId, writeBandedPicture(m_dir.filePath(QStringLiteral("a.png")), 600, 400));
    ASSERT_FALSE(first.isEmpty());
    const QString second = upload(userId, writePortrait(m_dir.filePath(QStringLiteral("b.jpg"))));
    ASSERT_FALSE(second.isEmpty());
    // A new picture needs a new address, because the cache notices a change by comparing
    // addresses.
    EXPECT_NE(first, second);
    EXPECT_EQ(profileAvatarUrl(userId), second);
    EXPECT_TRUE(runTask(AvatarDownloader::fetch(second)).ok());
    EXPECT_FALSE(runTask(AvatarDownloader::fetch(first)).ok()) << "the older object is gone";
}

TEST_F(AvatarTest, AFailedUploadKeepsTheOldPicture)
{
    const QString userId = registerUser(newName());
    const QString picked = writePortrait(m_dir.filePath(QStringLiteral("me.jpg")));
    const QString address = upload(userId, picked);
    ASSERT_FALSE(address.isEmpty());
    // The name ends in .jpg but the content is text, so the failure has to come from reading the
    // content and not from the file's name.
    const QString notAPicture = m_dir.filePath(QStringLiteral("notes.jpg"));
    QFile file(notAPicture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("these are words, not pixels");
    file.close();

    // The upload helper turns a failed task into an empty string. The profile, the stored object
    // and the cached file must then all be those of the first upload.
    EXPECT_TRUE(upload(userId, notAPicture).isEmpty());
    EXPECT_EQ(profileAvatarUrl(userId), address);
    EXPECT_TRUE(runTask(AvatarDownloader::fetch(address)).ok());
    EXPECT_EQ(bytesOf(*AvatarCacheService::instance()->cachedPathNow(userId)), bytesOf(picked));
}

// The friend changes the picture from another device: its own client
// uploads a new object and records it in the profile (an empty file clears
// the picture instead).
QString changeElsewhere(SupabaseClient& other, const QString& userId, const QString& file)
{
    // Stays null when no file is given, and writing null to the column is what clears the picture.
    QJsonValue address = QJsonValue::Null;
    if (!file.isEmpty()) {
        // Uses the other client directly and not AvatarService, which would also put the new
        // picture into this process's cache. This device must learn of the change from the profile
        // alone.
        const EncodedImage jpeg = ImageFileLoader::squareJpegNow(file, 400, 85);
        const QString path = userId + QStringLiteral("/avatar_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                             + QStringLiteral(".jpg");
        yorv::backend::UploadOptions upload;
        upload.contentType = QStringLiteral("image/jpeg");
        const auto bucket = other.storage().from(QStringLiteral("avatars"));
        // A failed upload returns before the profile is touched, so the row does not name an
        // object that was not stored.
        if (!runTask(bucket.upload(path, jpeg.bytes, upload)).ok())
            return {};
        address = bucket.publicUrl(path).toString();
    }
    // The time moves together with the address, as a change made by a real device would leave the
    // row.
    const auto updated = runTask(other.from(QStringLiteral("profiles"))
                                     .update(QJsonObject{{QStringLiteral("avatar_url"), address},
                                                         {QStringLiteral("updated_at"), IsoTime::nowUtcText()}})
                                     .eq(QStringLiteral("id"), userId)
                                     .execute());
    // A null address is no string, so toString() gives its default "cleared". An empty result
    // therefore means failure in both cases, and callers can test for it alone.
    return updated.ok() ? address.toString(QStringLiteral("cleared")) : QString();
}

// Plays a first sight, a restart and a change in turn, with the number of downloads going from 1,
// still 1, to 2.
TEST_F(AvatarTest, TheCacheSurvivesARestartAndIsFetchedAgainOnlyWhenTheProfileChanged)
{
    const QString friendName = newName();
    const QString friendId = registerUser(friendName);
    const QString first = upload(friendId, writePortrait(m_dir.filePath(QStringLiteral("f.jpg"))));
    ASSERT_FALSE(first.isEmpty());
    // Registering signs the new account in, so from here on the device belongs to this user and
    // the first account is the friend.
    const QString me = registerUser(newName());
    ASSERT_NE(me, friendId);
    // The friend's upload ran in this same process and left a cached copy, which would make the
    // first look-up below succeed without a download.
    forgetLocalCopies();

    // This device sees the friend for the first time: one download.
    AvatarService service;
    const auto path = runTask(service.getAvatarPath(friendId));
    ASSERT_TRUE(path);
    EXPECT_EQ(pictureFetches(friendId), 1);

    // A restart: the folder and the entries are found again; neither the
    // look-up nor a sync downloads anything while the profile is the same.
    AvatarCacheService::instance()->resetForTesting();
    // A new preferences object reads the file again, so only what had reached the disk is found,
    // as after a real restart.
    m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
    runTask(AvatarCacheService::instance()->initialize());
    // A sync returns the users whose copies it replaced; an empty list means all were current.
    EXPECT_TRUE(runTask(service.syncAvatarsForUsers(QStringList{friendId})).isEmpty());
    EXPECT_EQ(runTask(service.getAvatarPath(friendId)), path);
    EXPECT_EQ(pictureFetches(friendId), 1);

    // The friend changes the picture: the next sync replaces the copy.
    const QByteArray before = bytesOf(*path);
    const QString second =
        changeElsewhere(*signedInElsewhere(friendName), friendId, writeBandedPicture(m_dir.filePath("g.png"), 500, 400));
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(runTask(service.syncAvatarsForUsers(QStringList{friendId})), QStringList{friendId});
    EXPECT_EQ(pictureFetches(friendId), 2);
    // The path was obtained before the change and is read again here. The file name depends on the
    // user id alone, so the new picture replaces the old one in the same place.
    EXPECT_NE(bytesOf(*path), before);
    EXPECT_EQ(entry(AvatarCacheService::kUrlsKey).value(friendId).toString(), second);
}

// An address is turned away before any request if it lies outside the backend's public avatars.
// The last one passes that check and fails only because no such object exists.
TEST_F(AvatarTest, AddressesOutsideTheBackendsStorageAndMissingPicturesLeaveNothing)
{
    const QString userId = registerUser(newName());
    const QStringList refused{
        QStringLiteral("http://127.0.0.1:1/storage/v1/object/public/avatars/x/avatar_1.jpg"),
        QStringLiteral("file:///etc/passwd"),
        m_backend.url() + QStringLiteral("/storage/v1/object/public/media_files/x/a.enc"),
        m_backend.url() + QStringLiteral("/rest/v1/profiles"),
        // Allowed in form, but nothing is stored there.
        m_backend.url() + QStringLiteral("/storage/v1/object/public/avatars/") + userId + QStringLiteral("/avatar_1.jpg"),
    };
    auto cache = AvatarCacheService::instance();
    // One of the addresses is the backend's own profiles table. Comparing the count before and
    // after the loop shows that it was not requested.
    const int profileReads = m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/profiles"));
    for (const QString& address : refused) {
        // The same user id serves for all addresses, so after each one there must be no file, no
        // metadata and no download still marked as running.
        EXPECT_FALSE(runTask(cache->cacheAvatar(address, QStringLiteral("someone"))).has_value()) << address.toStdString();
        EXPECT_FALSE(cache->cachedPathNow(QStringLiteral("someone"))) << address.toStdString();
        EXPECT_FALSE(entry(AvatarCacheService::kMetadataKey).contains(QStringLiteral("someone")));
        EXPECT_FALSE(cache->isDownloading(QStringLiteral("someone")));
    }
    EXPECT_EQ(m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/public/media_files")), 0);
    EXPECT_EQ(m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/profiles")), profileReads);
}

// A removal reaches all that an upload wrote: the row, the cached copy and the stored object. With
// those gone, getAvatarPath() has nothing to return.
TEST_F(AvatarTest, RemovalClearsTheProfileTheCopyAndTheObject)
{
    const QString userId = registerUser(newName());
    const QString address = upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg"))));
    ASSERT_FALSE(address.isEmpty());
    AvatarService service;
    EXPECT_TRUE(runTask(service.removeAvatar(userId)));
    EXPECT_TRUE(profileAvatarUrl(userId).isEmpty());
    EXPECT_FALSE(AvatarCacheService::instance()->cachedPathNow(userId));
    EXPECT_FALSE(runTask(AvatarDownloader::fetch(address)).ok());
    EXPECT_FALSE(runTask(service.getAvatarPath(userId)));
}

// Hands broadcasts straight to the change service, in three kinds: without a usable user id, about
// a stranger, and about the signed-in user. Only the last one may lead to a refresh.
TEST_F(AvatarTest, BroadcastsWithoutAUserIdOrAboutStrangersChangeNothing)
{
    const QString me = registerUser(newName());
    const QString picked = writePortrait(m_dir.filePath(QStringLiteral("me.jpg")));
    ASSERT_FALSE(upload(me, picked).isEmpty());
    const QString cached = *AvatarCacheService::instance()->cachedPathNow(me);

    QStringList warnings;
    // The sink writes into a local list, which is why the last line of the test takes it away
    // again.
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { warnings << entry.message; });
    auto changes = AvatarChangeService::instance();
    QStringList refreshed;
    // Serves as the context of the connection. The change service outlives the test, and the
    // connection ends with this object, before the list it fills goes.
    QObject listening;
    QObject::connect(changes.get(), &AvatarChangeService::refreshed, &listening,
                     [&](const QString& id) { refreshed << id; });

    const int participantReads = m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/participants"));
    // Has a timestamp but no user id, and should give the "missing user_id" warning looked for
    // further down.
    changes->handleBroadcast(AvatarChangeService::kUpdated, QJsonObject{{QStringLiteral("timestamp"), QStringLiteral("x")}});
    // Nobody we know: no request is made about them.
    const QJsonValue malformed[] = {
        5,
        QJsonValue::Null,
        QJsonArray{me},
        QJsonObject{{QStringLiteral("id"), me}},
        QStringLiteral("../../avatar_cache/avatar_x"),
        QStringLiteral("5b0c7d1e-0000-4000-8000-00000000000g"),
        me + QStringLiteral(" "),
        QString(4096, QLatin1Char('a')),
    };
    // Four of the eight values are not strings at all. The other four are strings that are no
    // exact id: a path, an id ending in "g", which is no hexadecimal digit, a real id with a space
    // after it, and 4096 letters.
    for (const QJsonValue& id : malformed)
        changes->handleBroadcast(AvatarChangeService::kRemoved,
                                 QJsonObject{{QStringLiteral("payload"), QJsonObject{{QStringLiteral("user_id"), id}}}});
    // An unchanged count shows that the form of the id is checked before the contacts are looked
    // up.
    EXPECT_EQ(m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/participants")), participantReads);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const QString& line) { return line.contains(QStringLiteral("malformed user_id")); }),
              4);
    // Well formed, so it passes the check of its form and is dropped only by the contact check.
    // That answer comes later, hence the wait for its warning.
    const QString stranger = QStringLiteral("5b0c7d1e-0000-4000-8000-000000000001");
    changes->handleBroadcast(AvatarChangeService::kUpdated,
                             QJsonObject{{QStringLiteral("payload"), QJsonObject{{QStringLiteral("user_id"), stranger}}}});
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(warnings.begin(), warnings.end(),
                           [](const QString& line) { return line.contains(QStringLiteral("not a contact")); });
    })) << warnings.join('\n').toStdString();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const QString& line) {
        return line.contains(QStringLiteral("Avatar update payload missing user_id"));
    }));

    // About the signed-in user: the display refreshes, the file stays.
    changes->handleBroadcast(AvatarChangeService::kUpdated,
                             QJsonObject{{QStringLiteral("payload"), QJsonObject{{QStringLiteral("user_id"), me}}}});
    ASSERT_TRUE(waitUntil([&] { return refreshed.contains(me); }));
    // Exactly one entry: neither the malformed ids nor the stranger caused a refresh.
    EXPECT_EQ(refreshed, QStringList{me});
    EXPECT_EQ(bytesOf(cached), bytesOf(picked));
    Logger::setDeveloperLogSink(nullptr);
}

// A removal has to clear the profile first and delete the object only after that succeeded. The
// other way round, a refused update would leave contacts with an address that leads nowhere.
TEST_F(AvatarTest, ARemovalTheProfileRefusesLeavesThePictureWhereContactsFindIt)
{
    const QString userId = registerUser(newName());
    const QString address = upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg"))));
    ASSERT_FALSE(address.isEmpty());
    // Opens the backend's database directly and adds a trigger that aborts an update setting
    // avatar_url to null. Other updates still work, so only the clearing step of the removal
    // fails.
    yorv::test::DirectDatabase db(m_backend.databasePath());
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_clearing BEFORE UPDATE OF avatar_url ON profiles "
                        "WHEN NEW.avatar_url IS NULL BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"));

    AvatarService service;
    EXPECT_FALSE(runTask(service.removeAvatar(userId)));
    EXPECT_EQ(profileAvatarUrl(userId), address);
    EXPECT_TRUE(runTask(AvatarDownloader::fetch(address)).ok()) << "the profile still names it";
    EXPECT_TRUE(AvatarCacheService::instance()->cachedPathNow(userId));

    // Once the profile lets go, the object and the copy follow.
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_clearing;"));
    // The same call now goes through, so the refused attempt left nothing behind that blocks a
    // second one.
    EXPECT_TRUE(runTask(service.removeAvatar(userId)));
    EXPECT_TRUE(profileAvatarUrl(userId).isEmpty());
    EXPECT_FALSE(runTask(AvatarDownloader::fetch(address)).ok());
    EXPECT_FALSE(AvatarCacheService::instance()->cachedPathNow(userId));
}

// Broadcasts arriving on the signed-in user's channel, handed to the change
// service as its listener hands them; counts what arrived.
class BroadcastListener {
public:
    // Sets the private flag and both handlers in the constructor, so they are in place before
    // subscribe() joins the channel and no broadcast can arrive unheard.
    explicit BroadcastListener(const QString& me)
        : m_channel(SupabaseClient::instance().channel(AvatarChangeService::kTopicPrefix + me))
    {
        m_channel->setPrivate(true);
        for (const QString& event : {AvatarChangeService::kUpdated, AvatarChangeService::kRemoved}) {
            // The handler points to this object, so the listener has to stay alive as long as the
            // channel is subscribed.
            m_channel->onBroadcast(event, [this](const QString& name, const QJsonObject& payload) {
                ++m_arrived;
                AvatarChangeService::instance()->handleBroadcast(name, payload);
            });
        }
    }
    // Waits for the unsubscription to finish before the members go, because the handlers still use
    // them.
    ~BroadcastListener() { EXPECT_TRUE(runTask(m_channel->unsubscribe()).ok()); }

    bool subscribe() { return runTask(m_channel->subscribe()).ok(); }
    int arrived() const { return m_arrived; }

private:
    std::shared_ptr<yorv::backend::RealtimeChannel> m_channel;
    int m_arrived = 0;
};

// Sends three bursts from the friend's device: without a change, after a new picture, and after a
// removal. The other contact's picture stays on screen throughout and must keep its decoded image.
TEST_F(AvatarTest, RepeatedBroadcastsReadTheProfileAndFetchOnlyAChangedPicture)
{
    const QString friendName = newName();
    const QString friendId = registerUser(friendName);
    ASSERT_FALSE(upload(friendId, writePortrait(m_dir.filePath(QStringLiteral("f.jpg")))).isEmpty());
    const QString otherId = registerUser(newName());
    ASSERT_FALSE(upload(otherId, writeBandedPicture(m_dir.filePath(QStringLiteral("o.png")), 300, 200)).isEmpty());
    // Registered last, so this is the signed-in user when the conversations are made, and these
    // make both friends contacts.
    const QString me = registerUser(newName());
    createConversationWith(me, friendId);
    createConversationWith(me, otherId);
    forgetLocalCopies();

    // Both contacts' pictures are on screen.
    auto& pictures = AvatarPictures::instance();
    const AvatarPictures::Request friendShown{friendId, 48, QString(), true};
    const AvatarPictures::Request otherShown{otherId, 48, QString(), true};
    // The first call only starts the loading; the states awaited below tell when each picture is
    // there.
    pictures.picture(friendShown);
    pictures.picture(otherShown);
    ASSERT_TRUE(waitUntil([&] {
        return pictures.state(friendShown) == AvatarPictures::State::Picture
               && pictures.state(otherShown) == AvatarPictures::State::Picture;
    }));
    // Qt gives each newly made image its own cache key, so an unchanged key later proves that the
    // picture was not decoded again.
    const qint64 otherDecoded = pictures.picture(otherShown).cacheKey();
    const qint64 friendDecoded = pictures.picture(friendShown).cacheKey();
    // The counts start here, after the first loading, so that only the work caused by broadcasts
    // is measured.
    const int fetched = pictureFetches(friendId);
    const int reads = profileReads();

    BroadcastListener listener(me);
    ASSERT_TRUE(listener.subscribe());
    auto friendDevice = signedInElsewhere(friendName);
    // Sends the broadcasts through the friend's client to this user's topic and returns when all
    // are dealt with. It counts from the number that had already arrived, so one burst can follow
    // another.
    const auto sendBurst = [&](const QString& event, int count) {
        const int before = listener.arrived();
        const QJsonObject payload{{QStringLiteral("user_id"), friendId}, {QStringLiteral("timestamp"), IsoTime::nowUtcText()}};
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(runTask(friendDevice->realtime().broadcast(AvatarChangeService::kTopicPrefix + me, event, payload, true)).ok());
        // Arrival alone is not enough: a refresh may still be pending after the last broadcast,
        // and its profile read would be missing from the counts checked next.
        const bool settled = waitUntil([&] {
            return listener.arrived() == before + count && !AvatarChangeService::instance()->hasPendingRefresh(friendId);
        });
        EXPECT_TRUE(settled) << listener.arrived() - before << " of " << count << " arrived";
    };

    // A contact repeating "avatar_updated" without a change: the profile is
    // read (once, and once more at the end of the quiet period at most);
    // nothing is downloaded or decoded again.
    ASSERT_NO_FATAL_FAILURE(sendBurst(AvatarChangeService::kUpdated, 12));
    EXPECT_EQ(pictureFetches(friendId), fetched);
    // The lower limit matters too, since a service that ignored the broadcasts would also download
    // nothing.
    EXPECT_GE(profileReads() - reads, 1);
    EXPECT_LE(profileReads() - reads, 2);
    EXPECT_EQ(pictures.picture(friendShown).cacheKey(), friendDecoded);
    EXPECT_EQ(pictures.picture(otherShown).cacheKey(), otherDecoded);

    // A real change: one download, and only that contact's picture is
    // decoded again.
    const QString changed = changeElsewhere(*friendDevice, friendId, writeBandedPicture(m_dir.filePath("g.png"), 500, 400));
    ASSERT_FALSE(changed.isEmpty());
    ASSERT_NO_FATAL_FAILURE(sendBurst(AvatarChangeService::kUpdated, 3));
    // Three broadcasts cost one download: once the new address is stored, the profile read again
    // gives no reason to fetch.
    EXPECT_EQ(pictureFetches(friendId), fetched + 1);
    // Asks for the picture again to start decoding the new copy. sourceOf() names the address a
    // shown picture came from, so the wait ends with the new one and not with the old picture
    // still on display.
    pictures.picture(friendShown);
    ASSERT_TRUE(waitUntil([&] { return pictures.sourceOf(friendShown) == changed; }));
    EXPECT_EQ(pictures.picture(otherShown).cacheKey(), otherDecoded);

    // The picture is removed: the copy goes and the letter returns.
    ASSERT_FALSE(changeElsewhere(*friendDevice, friendId, QString()).isEmpty());
    // The profile was cleared before these go out, so a look at it finds no address any more.
    ASSERT_NO_FATAL_FAILURE(sendBurst(AvatarChangeService::kRemoved, 3));
    EXPECT_FALSE(AvatarCacheService::instance()->cachedPathNow(friendId));
    pictures.picture(friendShown);
    ASSERT_TRUE(waitUntil([&] { return pictures.state(friendShown) == AvatarPictures::State::Fallback; }));
    EXPECT_EQ(pictures.picture(otherShown).cacheKey(), otherDecoded);
    // Still the one download from the second burst: a removal fetches nothing.
    EXPECT_EQ(pictureFetches(friendId), fetched + 1);
}

// Behind a backend whose table API answers at most five rows a request, a
// user with more conversations than that still finds the contacts of every
// one of them with a recent message: the conversations are read page by page.
class AvatarRowCapTest : public AvatarTest {
protected:
    void SetUp() override
    {
        // The base SetUp() starts the backend with these arguments, so they have to be set before
        // it is called.
        backendArguments = {QStringLiteral("--max-rows"), QStringLiteral("5")};
        AvatarTest::SetUp();
    }
};

TEST_F(AvatarRowCapTest, ContactsWithRecentConversationsAreFoundInEveryPageOfConversations)
{
    QStringList peers;
    // A name is made from the clock in milliseconds, so two calls close together could give the
    // same one; the index keeps the six apart.
    for (int i = 0; i < 6; ++i)
        peers.append(registerUser(newName() + QString::number(i)));
    // Registered after the peers, so this user is the one signed in when the conversations and
    // messages are written.
    const QString me = registerUser(newName() + QStringLiteral("m"));
    // Six conversations, one more than a request answers, each with a
    // message of today.
    for (const QString& peer : std::as_const(peers)) {
        // The messages are sent by the user and not by the peers, so a conversation counts as
        // recent through one's own message as well.
        auto sent = runTask(SupabaseClient::instance()
                                .from(QStringLiteral("messages"))
                                .insert(QJsonObject{{QStringLiteral("id"), Uuid::generateV4()},
                                                    {QStringLiteral("conversation_id"), createConversationWith(me, peer)},
                                                    {QStringLiteral("sender_id"), me},
                                                    {QStringLiteral("content"), QStringLiteral("hi")},
                                                    {QStringLiteral("message_type"), QStringLiteral("text")}})
                                .execute());
        ASSERT_TRUE(sent.ok()) << sent.error().toString().toStdString();
    }

    // One request would answer five of the six conversations, so the sixth peer is found only if a
    // further page is read.
    QStringList contacts = runTask(AvatarContacts::withRecentConversations(nullptr, me));
    // Both lists are sorted because the order of the contacts is not what is tested; the
    // comparison still fails on a missing or a repeated one.
    contacts.sort();
    peers.sort();
    EXPECT_EQ(contacts, peers);
}

} // namespace
