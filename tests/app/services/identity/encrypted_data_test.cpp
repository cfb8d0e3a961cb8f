/*
 * Pins the JSON that EncryptedData writes for messages and for media, and how it is read back when
 * the tag is null or the metadata is empty.
 */
#include "models/encrypted_data.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(EncryptedDataTest, MessageAndMediaForms)
{
    const EncryptedData data{QStringLiteral("Y2lwaGVy"), QStringLiteral("bm9uY2U="), std::nullopt};
    // QJsonObject returns its keys sorted, so this list is alphabetical whatever the insertion
    // order.
    EXPECT_EQ(data.toJson().keys(), (QStringList{QStringLiteral("encrypted"), QStringLiteral("iv")}));
    const QJsonObject media = data.toJsonMediaMetadata();
    EXPECT_EQ(media.size(), 2);
    EXPECT_EQ(media.value(QStringLiteral("algorithm")).toString(), QStringLiteral("AES-GCM"));
    EXPECT_EQ(media.value(QStringLiteral("iv")).toString(), data.iv);

    EncryptedData tagged = data;
    tagged.authTag = QStringLiteral("dGFn");
    EXPECT_EQ(tagged.toJson().size(), 3);
    EXPECT_EQ(tagged.toJsonMediaMetadata().size(), 3);
}

TEST(EncryptedDataTest, NullTagReadsAsAbsent)
{
    // The authTag key is present but null, so testing only for the key would give a tag holding an
    // empty string.
    const QJsonObject metadata =
        QJsonDocument::fromJson(R"({"iv":"bm9uY2U=","authTag":null,"algorithm":"AES-GCM"})").object();
    const EncryptedData media = EncryptedData::fromMedia(QByteArray("\x01\x02"), metadata);
    EXPECT_FALSE(media.authTag.has_value());
    EXPECT_EQ(media.encrypted, QStringLiteral("AQI="));
    EXPECT_EQ(EncryptedData::fromMedia(QByteArray(), QJsonObject{}).iv, QString());
    const EncryptedData text = EncryptedData::fromMessage(QStringLiteral("abc"), metadata);
    EXPECT_EQ(text.iv, QStringLiteral("bm9uY2U="));
    EXPECT_FALSE(text.authTag.has_value());
}

} // namespace
