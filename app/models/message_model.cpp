/*
 * Turns a backend message row into a typed model and writes a short JSON form back out.
 * fromBackendRow reads texts, numbers and ids through small helpers that separate absent from
 * wrong: an absent value gives an empty optional, a wrong one goes to fail() and throws. The first
 * bad field ends decoding, so a caller gets a complete model or an exception.
 */
#include "models/message_model.h"

#include "backend/core/json_number.h"

#include "utils/iso_time.h"
#include "utils/uuid.h"

#include <QJsonValue>

#include <cmath>

namespace {

// QJsonObject::value gives undefined for a missing key, so this covers both a missing key and an
// explicit null.
bool isAbsent(const QJsonValue& value)
{
    return value.isUndefined() || value.isNull();
}

[[noreturn]] void fail(const QString& what)
{
    throw MessageModelError(("Invalid message payload: " + what).toStdString());
}

std::optional<QString> optionalText(const QJsonObject& row, const QString& key)
{
    const QJsonValue value = row.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isString())
        fail(QStringLiteral("\"%1\" is not text").arg(key));
    return value.toString();
}

std::optional<qint64> optionalInteger(const QJsonObject& row, const QString& key)
{
    const QJsonValue value = row.value(key);
    if (isAbsent(value))
        return std::nullopt;
    // The isDouble() test refuses a number sent as text, such as "12". An empty result here means
    // a bad value, since absence has already returned.
    const std::optional<qint64> number =
        value.isDouble() ? yorv::backend::nonNegativeWholeNumber(value) : std::nullopt;
    if (!number)
        fail(QStringLiteral("\"%1\" is not a whole number of at least 0").arg(key));
    return number;
}

QString requiredId(const QJsonObject& row, const QString& key, bool version4)
{
    const std::optional<QString> id = optionalText(row, key);
    // An id that is null is reported as missing too, because optionalText treats both alike.
    if (!id)
        fail(QStringLiteral("\"%1\" is missing").arg(key));
    if (version4 ? !Uuid::isVersion4(*id) : !Uuid::isValid(*id))
        fail(QStringLiteral("\"%1\" is not a valid identifier").arg(key));
    return *id;
}

// Texts of either key, the first winning when it is present.
std::optional<QString> firstText(const QJsonObject& row, const QString& first,
                                 const QString& second)
{
    // Only an absent first key falls through: an empty text still wins, and a first value of the
    // wrong type throws even if the second is good.
    if (auto value = optionalText(row, first))
        return value;
    return optionalText(row, second);
}

} // namespace

QJsonObject MessageModel::toJson() const
{
    // The object carries no id or created_at, so fromBackendRow would reject it as a row.
    return QJsonObject{
        {QStringLiteral("conversation_id"), conversationId},
        {QStringLiteral("sender_id"), senderId},
        {QStringLiteral("content"), content},
        {QStringLiteral("message_type"), type.name()},
    };
}

MessageModel MessageModel::fromBackendRow(const QJsonObject& row)
{
    MessageModel model;
    model.id = requiredId(row, QStringLiteral("id"), true);
    model.conversationId = requiredId(row, QStringLiteral("conversation_id"), false);
    model.senderId = requiredId(row, QStringLiteral("sender_id"), false);
    model.content = optionalText(row, QStringLiteral("content")).value_or(QString());

    const std::optional<QString> kind =
        firstText(row, QStringLiteral("type"), QStringLiteral("message_type"));
    // With both keys absent the message is taken as text.
    model.type = MessageType::fromString(kind.value_or(QStringLiteral("text")));

    const std::optional<QString> created = optionalText(row, QStringLiteral("created_at"));
    // A missing time and an unreadable one both end as nullopt and share one error.
    const std::optional<QDateTime> createdAt = created ? IsoTime::parse(*created) : std::nullopt;
    if (!createdAt)
        fail(QStringLiteral("\"created_at\" is not a time"));
    // Still the same instant, only expressed in the local time zone.
    model.createdAt = createdAt->toLocalTime();
    // An "updated_at" in the row is not read.
    model.updatedAt = model.createdAt;

    model.mediaPath = firstText(row, QStringLiteral("media_url"), QStringLiteral("media_path"));
    model.mediaDuration = optionalInteger(row, QStringLiteral("media_duration"));
    model.mediaSize = optionalInteger(row, QStringLiteral("media_size"));
    model.waveformData = optionalText(row, QStringLiteral("waveform_data"));
    model.originalFilename = optionalText(row, QStringLiteral("original_filename"));
    model.thumbnailPath = optionalText(row, QStringLiteral("thumbnail_path"));
    model.videoDimensions = optionalText(row, QStringLiteral("video_dimensions"));

    const QJsonValue encrypted = row.value(QStringLiteral("is_encrypted"));
    // Lenient, unlike the fields above: 1 or "true" reads as false and does not throw.
    model.isEncrypted = encrypted.isBool() && encrypted.toBool();
    model.encryptedContent = optionalText(row, QStringLiteral("encrypted_content"));

    const QJsonValue metadata = row.value(QStringLiteral("encryption_metadata"));
    // An absent value leaves the optional unset, while an empty object is kept as present.
    if (!isAbsent(metadata)) {
        if (!metadata.isObject())
            fail(QStringLiteral("\"encryption_metadata\" is not an object"));
        model.encryptionMetadata = metadata.toObject();
    }
    return model;
}

void MessageModel::markDownloadStarting()
{
    downloadStatus = DownloadStatus::downloading;
    downloadProgress = 0.0;
    downloadStartedAt = QDateTime::currentDateTime();
}
