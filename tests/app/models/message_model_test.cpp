/*
 * Checks how a message is read from a backend row and written to JSON, and how message types and
 * download statuses turn into names and back. The decoding tests mostly start from one good row
 * and change a single field, so that a refusal can be put down to that field. Two outcomes are
 * kept apart: null optional fields and unknown kinds fall back to a default or to nothing, while
 * malformed ids, times, sizes and metadata throw.
 */
#include "models/download_status.h"
#include "models/message_model.h"
#include "models/message_type.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

// All three are well-formed version 4 UUIDs: the third group starts with 4 and the fourth with 8,
// 9, a or b. Decoding checks this, so a replacement has to keep that shape.
const QString kMessageId = QStringLiteral("3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012");
const QString kConversationId = QStringLiteral("a1b2c3d4-e5f6-4789-8abc-def012345678");
const QString kSenderId = QStringLiteral("0f1e2d3c-4b5a-4697-8877-665544332211");

// A slip in the JSON text would not fail here: parsing would give an empty object, and the refusal
// tests would then throw for the wrong reason. The decoding test of the unchanged row guards
// against that.
QJsonObject goodRow()
{
    return QJsonDocument::fromJson(QStringLiteral(R"({
        "id": "%1", "conversation_id": "%2", "sender_id": "%3",
        "content": "hello", "message_type": "image", "type": null,
        "created_at": "2026-12-15T08:00:00.123456+00:00",
        "media_url": "https://example.test/storage/v1/object/media_files/x.enc",
        "media_size": 2048, "media_duration": null,
        "is_encrypted": true, "encrypted_content": null,
        "encryption_metadata": {"iv": "bm9uY2U=", "authTag": null}
    })").arg(kMessageId, kConversationId, kSenderId).toUtf8()).object();
}

TEST(MessageTypeTest, FromStringMatchesExactNamesOnly)
{
    EXPECT_EQ(MessageType::fromString(QStringLiteral("voice")), MessageType::voice);
    EXPECT_EQ(MessageType::fromString(QStringLiteral("system")), MessageType::system);
    // Matching is case-sensitive, and whatever is not an exact name, the empty text included,
    // becomes text instead of an error.
    for (const char* other : {"Voice", "voice_note", "", "IMAGE"})
        EXPECT_EQ(MessageType::fromString(QString::fromLatin1(other)), MessageType::text) << other;
    // toString puts the type's name in front, unlike name(), whose result is the form that
    // fromString reads back.
    EXPECT_EQ(MessageType(MessageType::document).toString(), QStringLiteral("MessageType.document"));
    // Adding a kind means changing this count; the loop then covers the new one by itself.
    ASSERT_EQ(MessageType::values().size(), 9);
    for (qsizetype i = 0; i < MessageType::values().size(); ++i) {
        const MessageType type = MessageType::values().at(i);
        EXPECT_EQ(type.index(), i);
        EXPECT_EQ(MessageType::fromString(type.name()), type);
    }
}

TEST(DownloadStatusTest, NamesRoundTrip)
{
    // The statuses are listed by hand, so a new one is covered only once it is added here.
    for (auto value : {DownloadStatus::downloading, DownloadStatus::completed,
                       DownloadStatus::failed, DownloadStatus::cancelled, DownloadStatus::paused}) {
        const DownloadStatus status(value);
        EXPECT_EQ(DownloadStatus::fromName(status.name()), status);
    }
    EXPECT_EQ(DownloadStatus(DownloadStatus::cancelled).name(), QStringLiteral("cancelled"));
    // An unknown name gives no value at all, where MessageType would fall back to text.
    EXPECT_FALSE(DownloadStatus::fromName(QStringLiteral("Downloading")));
}

TEST(MessageModelTest, ToJsonHoldsExactlyFourEntries)
{
    MessageModel model;
    model.id = kMessageId;
    model.conversationId = kConversationId;
    model.senderId = kSenderId;
    model.content = QStringLiteral("report.pdf");
    model.type = MessageType::document;
    model.createdAt = QDateTime::currentDateTime();
    model.mediaPath = QStringLiteral("/tmp/report.pdf");
    const QJsonObject json = model.toJson();
    // Seven fields are set above but four entries are expected, so the id is missing below because
    // it is left out, not because it was empty.
    EXPECT_EQ(json.size(), 4);
    EXPECT_EQ(json.value(QStringLiteral("message_type")).toString(), QStringLiteral("document"));
    EXPECT_EQ(json.value(QStringLiteral("conversation_id")).toString(), kConversationId);
    EXPECT_FALSE(json.contains(QStringLiteral("id")));
    EXPECT_FALSE(model.downloadProgress);
    EXPECT_FALSE(model.downloadStartedAt);
}

TEST(MessageModelTest, DecodesGoodRowWithNullsAsAbsent)
{
    const MessageModel model = MessageModel::fromBackendRow(goodRow());
    EXPECT_EQ(model.id, kMessageId);
    EXPECT_EQ(model.conversationId, kConversationId);
    EXPECT_EQ(model.senderId, kSenderId);
    EXPECT_EQ(model.content, QStringLiteral("hello"));
    EXPECT_EQ(model.type, MessageType::image); // null "type" falls back to "message_type"
    // QTime counts in milliseconds, so of the .123456 seconds in the row only 123 remain.
    EXPECT_EQ(model.createdAt.toUTC(),
              QDateTime(QDate(2026, 12, 15), QTime(8, 0, 0, 123), QTimeZone::utc()));
    // The row has no update time, and the creation time takes its place.
    EXPECT_EQ(model.updatedAt, model.createdAt);
    EXPECT_EQ(model.mediaSize, 2048);
    EXPECT_FALSE(model.mediaDuration);
    EXPECT_FALSE(model.encryptedContent);
    EXPECT_TRUE(model.isEncrypted);
    ASSERT_TRUE(model.encryptionMetadata);
    // A null inside the metadata stays as a key with a null value, while a null field of the row
    // itself becomes absent.
    EXPECT_TRUE(model.encryptionMetadata->value(QStringLiteral("authTag")).isNull());
    EXPECT_FALSE(model.downloadStatus);
}

TEST(MessageModelTest, MinimalRowDefaults)
{
    QJsonObject row{{"id", kMessageId}, {"conversation_id", kConversationId},
                    {"sender_id", kSenderId}, {"created_at", "2026-12-15T08:00:00"},
                    {"content", QJsonValue::Null}, {"is_encrypted", "true"},
                    {"type", "hologram"}};
    const MessageModel model = MessageModel::fromBackendRow(row);
    // A null content becomes an empty text, as content is not optional the way the media fields
    // are.
    EXPECT_EQ(model.content, QString());
    EXPECT_EQ(model.type, MessageType::text); // unknown kinds read as text
    EXPECT_FALSE(model.isEncrypted);          // only the JSON value true counts
    EXPECT_FALSE(model.encryptionMetadata);
    EXPECT_FALSE(model.mediaPath);
    // A zone-less time is taken as UTC.
    EXPECT_EQ(model.createdAt.toUTC(),
              QDateTime(QDate(2026, 12, 15), QTime(8, 0), QTimeZone::utc()));
}

TEST(MessageModelTest, RefusesBadPayloads)
{
    struct Case {
        const char* name;
        QString key;
        QJsonValue value;
    };
    // Some values are close misses. The version-1 id differs from the good one in a single digit,
    // 9.3e18 lies just above the largest signed 64-bit number (about 9.22e18), and the trailing
    // newline would slip past a pattern ending in a plain $, which also matches before a final
    // line break.
    const QList<Case> cases = {
        {"missing id", QStringLiteral("id"), QJsonValue::Undefined},
        {"null id", QStringLiteral("id"), QJsonValue::Null},
        {"path-like id", QStringLiteral("id"), QStringLiteral("../../etc/passwd")},
        {"version-1 id", QStringLiteral("id"), QStringLiteral("3f2b6c1e-8d4a-1b7e-9c21-5a6d7e8f9012")},
        {"numeric id", QStringLiteral("id"), 42},
        {"bad conversation", QStringLiteral("conversation_id"), QStringLiteral("chat-1")},
        {"bad sender", QStringLiteral("sender_id"), QStringLiteral("")},
        {"no time", QStringLiteral("created_at"), QJsonValue::Null},
        {"bad time", QStringLiteral("created_at"), QStringLiteral("yesterday")},
        {"text size", QStringLiteral("media_size"), QStringLiteral("2048")},
        {"fractional size", QStringLiteral("media_size"), 1.5},
        {"huge size", QStringLiteral("media_size"), 1e300},
        {"negative size", QStringLiteral("media_size"), -5},
        {"huge duration", QStringLiteral("media_duration"), 9.3e18},
        {"newline after id", QStringLiteral("id"), QStringLiteral("3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012\n")},
        {"metadata text", QStringLiteral("encryption_metadata"), QStringLiteral("{}")},
        {"content number", QStringLiteral("content"), 7},
    };
    for (const Case& c : cases) {
        QJsonObject row = goodRow();
        // Undefined marks a key to take out, so "missing id" tests a row without the key and "null
        // id" one that has it with a null value.
        if (c.value.isUndefined())
            row.remove(c.key);
        else
            row.insert(c.key, c.value);
        EXPECT_THROW(MessageModel::fromBackendRow(row), MessageModelError) << c.name;
    }
}

TEST(MessageModelTest, ErrorNamesTheField)
{
    QJsonObject row = goodRow();
    row.insert(QStringLiteral("sender_id"), QStringLiteral("nobody"));
    // Caught by hand instead of with EXPECT_THROW, because the message has to be looked at. An
    // exception of another type is not caught here and fails the test.
    try {
        MessageModel::fromBackendRow(row);
        FAIL() << "accepted a bad sender id";
    } catch (const MessageModelError& error) {
        EXPECT_NE(std::string(error.what()).find("sender_id"), std::string::npos);
    }
}

} // namespace
