/*
 * Exercises IdSet through single members probed with several spellings and through 2000 random
 * ids, checking the size as members come and go.
 */
#include "utils/id_set.h"

#include <gtest/gtest.h>

// Ids in the canonical form and any other text are members by their exact
// text: another spelling of the same UUID is another id.
TEST(IdSetTest, MembershipIsByExactText)
{
    const QString canonical = QStringLiteral("3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b");
    const QStringList spellings{
        canonical,
        canonical.toUpper(),
        QStringLiteral("{") + canonical + QStringLiteral("}"),
        QStringLiteral("not-an-id"),
        QString(),
    };
    // Each of the five texts takes a turn as the only member and is probed with all five, so only
    // the equal one may match. The empty string is a member like the others.
    for (const QString& inserted : spellings) {
        SCOPED_TRACE(inserted.toStdString());
        IdSet ids;
        ids.insert(inserted);
        EXPECT_EQ(ids.size(), 1);
        for (const QString& probe : spellings)
            EXPECT_EQ(ids.contains(probe), probe == inserted) << probe.toStdString();
        ids.remove(inserted);
        EXPECT_FALSE(ids.contains(inserted));
        EXPECT_EQ(ids.size(), 0);
    }
}

TEST(IdSetTest, ManyIdsStayDistinct)
{
    IdSet ids;
    QStringList inserted;
    for (int i = 0; i < 2000; ++i) {
        inserted.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
        ids.insert(inserted.last());
    }
    // The second insert of an id already held must change nothing, so the size stays at 2000 and
    // not 2001.
    ids.insert(inserted.first()); // again
    EXPECT_EQ(ids.size(), 2000);
    for (const QString& id : std::as_const(inserted))
        EXPECT_TRUE(ids.contains(id));
    EXPECT_FALSE(ids.contains(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    ids.clear();
    EXPECT_EQ(ids.size(), 0);
}
