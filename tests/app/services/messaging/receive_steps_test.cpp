// The shared receive steps on their own: which failure of a decryption
// leaves a row for later and which stores the placeholder (decided on the
// failure's type and code, never on its words), which rows a
// synchronisation still owes an acknowledgement, and a peer's ids.

#include "backend/backend_error.h"
#include "database/database_exception.h"
#include "platform/platform_error.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/receive_steps.h"
#include "tests/support/wait.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using ReceiveSteps::Unreadable;
using yorv::test::runTask;

template <class E>
std::exception_ptr failureOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

TEST(ReceiveStepsTest, AFailedDecryptionIsJudgedByItsKindNotItsWords)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Unreadable expected;
    };
    const Case cases[] = {
        {"no answer for the sender's key",
         failureOf(yorv::backend::BackendException(yorv::backend::BackendError::network(QStringLiteral("refused")))),
         Unreadable::senderKeyUnavailable},
        {"the key request timed out",
         failureOf(yorv::backend::BackendException(yorv::backend::BackendError::timeout(QStringLiteral("key")))),
         Unreadable::senderKeyUnavailable},
        {"the vault cannot be read", failureOf(yorv::platform::PlatformError("Secure storage: the vault file is damaged")),
         Unreadable::localFailure},
        {"no keychain", failureOf(yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::NoKeychain, "locked")),
         Unreadable::localFailure},
        {"no private key of our own", failureOf(OwnKeyError("Private key not found for user x")), Unreadable::localFailure},
        {"the store is full",
         failureOf(DatabaseException(QStringLiteral("database or disk is full"), SQLITE_FULL, SQLITE_FULL)),
         Unreadable::localFailure},
        {"the tag fails", failureOf(CryptoError("Decryption failed")), Unreadable::badCiphertext},
        // The words of a local failure from a peer's side change nothing.
        {"a peer's text that reads like a full disk", failureOf(std::runtime_error("database or disk is full")),
         Unreadable::badCiphertext},
        {"a peer's text that reads like a locked vault",
         failureOf(CryptoError("Secure storage: the vault file is damaged")), Unreadable::badCiphertext},
        {"the sender has no key", failureOf(std::runtime_error("No public key found for user x")),
         Unreadable::badCiphertext},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReceiveSteps::classify(c.failure), c.expected) << c.name;
}

TEST(ReceiveStepsTest, OnlyABadCiphertextBecomesThePlaceholder)
{
    const auto failingWith = [](std::exception_ptr failure) -> ReceiveSteps::Decrypt {
        return [failure](QString, QJsonObject) -> QCoro::Task<QString> {
            return [](std::exception_ptr f) -> QCoro::Task<QString> {
                std::rethrow_exception(f);
                co_return QString();
            }(failure);
        };
    };
    const ReceiveSteps::Decryption local = runTask(ReceiveSteps::decryptOrHold(
        failingWith(failureOf(yorv::platform::PlatformError("vault"))), QStringLiteral("c"), QJsonObject()));
    EXPECT_TRUE(local.leftForLater());
    EXPECT_NE(local.text, ReceiveSteps::kUndecryptableText);

    const ReceiveSteps::Decryption bad = runTask(
        ReceiveSteps::decryptOrHold(failingWith(failureOf(CryptoError("tag"))), QStringLiteral("c"), QJsonObject()));
    EXPECT_FALSE(bad.leftForLater());
    EXPECT_EQ(bad.text, ReceiveSteps::kUndecryptableText);

    const ReceiveSteps::Decrypt plain = [](QString encrypted, QJsonObject) -> QCoro::Task<QString> {
        return [](QString text) -> QCoro::Task<QString> { co_return text.toUpper(); }(encrypted);
    };
    const ReceiveSteps::Decryption read = runTask(ReceiveSteps::decryptOrHold(plain, QStringLiteral("hi"), QJsonObject()));
    EXPECT_FALSE(read.failure);
    EXPECT_EQ(read.text, QStringLiteral("HI"));
}

TEST(ReceiveStepsTest, OnlyAPeersRowThatIsExactlySentIsOwedAnAcknowledgement)
{
    const QString me = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString peer = QStringLiteral("22222222-2222-4222-8222-222222222222");
    const auto row = [](const QJsonValue& id, const QJsonValue& status, const QJsonValue& sender) {
        QJsonObject out{{QStringLiteral("id"), id}, {QStringLiteral("status"), status}};
        if (!sender.isUndefined())
            out.insert(QStringLiteral("sender_id"), sender);
        return out;
    };
    const QList<QJsonObject> rows{
        row(QStringLiteral("a"), QStringLiteral("sent"), peer),
        row(QStringLiteral("b"), QStringLiteral("delivered"), peer),
        row(QStringLiteral("c"), QStringLiteral("sent"), me),
        row(QStringLiteral("d"), QStringLiteral("sent"), QJsonValue(QJsonValue::Undefined)),
        row(QStringLiteral("e"), QStringLiteral("SENT"), peer),
        row(QStringLiteral("f"), QJsonValue(), peer),
        row(7, QStringLiteral("sent"), peer),
        row(QStringLiteral("g"), QJsonValue(true), peer),
    };
    EXPECT_EQ(ReceiveSteps::stillSentIds(rows, me), (QSet<QString>{QStringLiteral("a"), QStringLiteral("d")}));
    // Without an account, only the status counts (a status read names no sender).
    EXPECT_EQ(ReceiveSteps::stillSentIds(rows, QString()),
              (QSet<QString>{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}));
}

TEST(ReceiveStepsTest, APeersIdsAreIdsBeforeAnythingIsNamedFromThem)
{
    const QString v4 = QStringLiteral("3f2b8c1e-9d4a-4e7b-8a1c-2b3c4d5e6f70");
    const QString v1 = QStringLiteral("3f2b8c1e-9d4a-11e7-8a1c-2b3c4d5e6f70");
    EXPECT_TRUE(ReceiveSteps::idsAreIds(v4, v4, v4));
    EXPECT_TRUE(ReceiveSteps::idsAreIds(v4, v4, std::nullopt));
    EXPECT_FALSE(ReceiveSteps::idsAreIds(v1, v4, v4)) << "a message id must be version 4";
    for (const QString& hostile : {QStringLiteral("../../etc/passwd"), QString(), QStringLiteral("x' OR 1=1 --"),
                                   QStringLiteral("3f2b8c1e-9d4a-4e7b-8a1c-2b3c4d5e6f70/..")}) {
        EXPECT_FALSE(ReceiveSteps::idsAreIds(hostile, v4, v4)) << hostile.toStdString();
        EXPECT_FALSE(ReceiveSteps::idsAreIds(v4, hostile, v4)) << hostile.toStdString();
        EXPECT_FALSE(ReceiveSteps::idsAreIds(v4, v4, hostile)) << hostile.toStdString();
    }
    EXPECT_EQ(ReceiveSteps::peerFileName(QStringLiteral("../../.bashrc")).contains(QLatin1Char('/')), false);
}

} // namespace
