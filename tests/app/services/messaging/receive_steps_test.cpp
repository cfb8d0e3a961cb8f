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

// Wraps the value under its static type E, the type a handler will later match. Pass the concrete
// failure itself: one handed over through a reference to its base class would be sliced to that
// base and lose the type the cases are about. E need not derive from std::exception, which lets
// the table below use a bare int.
template <class E>
std::exception_ptr failureOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// The message is the same fixed text for every failure built here, so cases made through this
// helper differ in status and code alone.
yorv::backend::BackendException backendFailure(int status, const char* code)
{
    return yorv::backend::BackendException(
        yorv::backend::BackendError{status, QString::fromLatin1(code), QStringLiteral("it failed"), {}, {}, {}});
}

// Only the peer's ciphertext failing under the user's readable key and the
// sender's key fetched in this run is the placeholder; every other failure,
// named or not, holds the row.
TEST(ReceiveStepsTest, OnlyABadCiphertextUnderAFreshKeyIsThePeersFault)
{
    using yorv::backend::BackendError;
    // One failure and the kind it must be given. The name is printed when an expectation fails,
    // since an exception_ptr shows nothing readable of what it holds.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Unreadable expected;
    };
    // The text "AES-GCM authentication failed" appears in three rows under three types: as
    // CryptoError and as std::runtime_error it is unknown, and as UnreadableCiphertext it is
    // badCiphertext. Only that last row expects badCiphertext, so a new failure type belongs in
    // one of the holding kinds unless it proves the peer's ciphertext bad.
    const Case cases[] = {
        {"no answer for the sender's key",
         failureOf(yorv::backend::BackendException(BackendError::network(QStringLiteral("refused")))),
         Unreadable::senderKeyUnavailable},
        {"the key request timed out",
         failureOf(yorv::backend::BackendException(BackendError::timeout(QStringLiteral("key")))),
         Unreadable::senderKeyUnavailable},
        {"401 after a failed session repair", failureOf(backendFailure(401, "PGRST301")), Unreadable::senderKeyUnavailable},
        {"403 after a failed session repair", failureOf(backendFailure(403, "42501")), Unreadable::senderKeyUnavailable},
        {"408", failureOf(backendFailure(408, "408")), Unreadable::senderKeyUnavailable},
        {"429", failureOf(backendFailure(429, "429")), Unreadable::senderKeyUnavailable},
        {"a server fault", failureOf(backendFailure(503, "503")), Unreadable::senderKeyUnavailable},
        {"an answer that does not parse",
         failureOf(yorv::backend::BackendException(BackendError::invalidResponse(200, QStringLiteral("not JSON")))),
         Unreadable::senderKeyUnavailable},
        {"not signed in", failureOf(yorv::backend::BackendException(BackendError::notSignedIn())),
         Unreadable::senderKeyUnavailable},
        {"an exception of the query client (out of memory)", failureOf(backendFailure(0, "client_exception")),
         Unreadable::senderKeyUnavailable},
        {"the vault cannot be read", failureOf(yorv::platform::PlatformError("Secure storage: the vault file is damaged")),
         Unreadable::localFailure},
        {"no keychain", failureOf(yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::NoKeychain, "locked")),
         Unreadable::localFailure},
        {"no private key of our own", failureOf(OwnKeyError("Private key not found for user x")), Unreadable::localFailure},
        {"the store is full",
         failureOf(DatabaseException(QStringLiteral("database or disk is full"), SQLITE_FULL, SQLITE_FULL)),
         Unreadable::localFailure},
        {"out of memory", failureOf(std::bad_alloc()), Unreadable::localFailure},
        {"no encryption service", failureOf(std::runtime_error("no encryption service")), Unreadable::unknown},
        {"the sender has no key", failureOf(std::runtime_error("No public key found for user x")), Unreadable::unknown},
        {"the sender's published key is no key", failureOf(CryptoError("Invalid public key format", CryptoError::Kind::malformed)),
         Unreadable::unknown},
        // A tag that fails under a key nobody fetched just now says nothing of the message.
        {"a tag that fails under a kept key", failureOf(CryptoError("AES-GCM authentication failed", CryptoError::Kind::authentication)),
         Unreadable::unknown},
        {"something that is not even an exception", failureOf(42), Unreadable::unknown},
        // The words of a failure change nothing.
        {"a text that reads like a bad tag", failureOf(std::runtime_error("AES-GCM authentication failed")),
         Unreadable::unknown},
        {"the tag fails under the fetched key", failureOf(UnreadableCiphertext("AES-GCM authentication failed")),
         Unreadable::badCiphertext},
    };
    for (const Case& c : cases) {
        // The int 42 goes through here too. A handler for std::exception does not match it, so
        // classify needs a way to end in unknown for types it cannot name.
        const Unreadable kind = ReceiveSteps::classify(c.failure);
        EXPECT_EQ(kind, c.expected) << c.name;
        // Adds nothing when the line above passes. When that one fails, this tells how serious the
        // mix-up is: localFailure taken for senderKeyUnavailable fails only the first check, while
        // a mistake that turns a held row into the placeholder, or the reverse, fails both.
        EXPECT_EQ(kind == Unreadable::badCiphertext, c.expected == Unreadable::badCiphertext) << c.name;
    }
}

// Makes a decrypt function that ignores its input and ends in the given failure, so a test picks
// the outcome without keys or real ciphertext.
ReceiveSteps::Decrypt failingWith(std::exception_ptr failure)
{
    // This outer lambda is no coroutine; it only starts the inner one and returns its task. The
    // failure is handed on as a parameter because a coroutine copies its parameters into its own
    // frame, whereas captures stay in the lambda object, which may be gone before the coroutine
    // ends.
    return [failure](QString, QJsonObject) -> QCoro::Task<QString> {
        return [](std::exception_ptr f) -> QCoro::Task<QString> {
            std::rethrow_exception(f);
            // Never reached, but the co_return is what makes the lambda a coroutine. Without it
            // the exception would leave the call itself instead of travelling through the task to
            // whoever awaits it.
            co_return QString();
        }(failure);
    };
}

TEST(ReceiveStepsTest, OnlyABadCiphertextBecomesThePlaceholder)
{
    const ReceiveSteps::Decryption local = runTask(ReceiveSteps::decryptOrHold(
        failingWith(failureOf(yorv::platform::PlatformError("vault"))), QStringLiteral("c"), QJsonObject()));
    EXPECT_TRUE(local.leftForLater());
    // A held row must not carry the placeholder, or a fault on this device would be shown as an
    // unreadable message.
    EXPECT_NE(local.text, ReceiveSteps::kUndecryptableText);

    const ReceiveSteps::Decryption bad = runTask(ReceiveSteps::decryptOrHold(
        failingWith(failureOf(UnreadableCiphertext("tag"))), QStringLiteral("c"), QJsonObject()));
    EXPECT_FALSE(bad.leftForLater());
    EXPECT_EQ(bad.text, ReceiveSteps::kUndecryptableText);

    // Upper-casing makes the result differ from the input, so "hi" coming back as "HI" shows the
    // text went through the decrypt function and was not just passed along.
    const ReceiveSteps::Decrypt plain = [](QString encrypted, QJsonObject) -> QCoro::Task<QString> {
        return [](QString text) -> QCoro::Task<QString> { co_return text.toUpper(); }(encrypted);
    };
    const ReceiveSteps::Decryption read = runTask(ReceiveSteps::decryptOrHold(plain, QStringLiteral("hi"), QJsonObject()));
    EXPECT_FALSE(read.failure);
    EXPECT_EQ(read.text, QStringLiteral("HI"));
}

// A document's encrypted name whose key cannot be used now is never kept
// as its ciphertext: the row waits and the name is decrypted when it is
// tried again. A name that fails its tag is the peer's and is kept as
// received, reduced to a safe base name.
TEST(ReceiveStepsTest, AnEncryptedFileNameWaitsForItsKeyAndABadOneIsKeptAsReceived)
{
    const QString sealed = QStringLiteral("c2VhbGVkIG5hbWU=:bm9uY2Ugbm9uY2U=:dGFndGFndGFndGFn");
    // The two flags are the same in all four calls of this test, so the differing results come
    // from the decrypt function alone.
    const ReceiveSteps::FileName held = runTask(ReceiveSteps::fileName(
        failingWith(failureOf(yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::NoKeychain, "locked"))),
        sealed, true, false));
    EXPECT_TRUE(held.leftForLater);
    EXPECT_FALSE(held.name);

    // The vault failure above is a localFailure and this 429 a senderKeyUnavailable; both kinds
    // must hold the row.
    const ReceiveSteps::FileName offline = runTask(ReceiveSteps::fileName(
        failingWith(failureOf(backendFailure(429, "429"))), sealed, true, false));
    EXPECT_TRUE(offline.leftForLater);

    const ReceiveSteps::FileName bad =
        runTask(ReceiveSteps::fileName(failingWith(failureOf(UnreadableCiphertext("tag"))), sealed, true, false));
    EXPECT_FALSE(bad.leftForLater);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(bad.name);
    // The expected name comes from peerFileName itself, so this pins that the reduction is
    // applied, not what it yields.
    EXPECT_EQ(*bad.name, ReceiveSteps::peerFileName(sealed));

    // A name that decrypts well is still the peer's choice: "../report.pdf" must come out as
    // "report.pdf", so the reduction applies after decryption too.
    const ReceiveSteps::Decrypt reads = [](QString, QJsonObject) -> QCoro::Task<QString> {
        return []() -> QCoro::Task<QString> { co_return QStringLiteral("../report.pdf"); }();
    };
    const ReceiveSteps::FileName read = runTask(ReceiveSteps::fileName(reads, sealed, true, false));
    EXPECT_FALSE(read.leftForLater);
    EXPECT_EQ(read.name.value_or(QString()), QStringLiteral("report.pdf"));
}

TEST(ReceiveStepsTest, OnlyAPeersRowThatIsExactlySentIsOwedAnAcknowledgement)
{
    const QString me = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString peer = QStringLiteral("22222222-2222-4222-8222-222222222222");
    // Takes raw JSON values so a row can hold a wrong type or a null. An undefined sender leaves
    // the key out altogether, which is not the same as a null one.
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
    // Row a qualifies, and d does because a missing sender is not taken for the user's own. Out
    // are b by status, c as the user's own, e by letter case, f and g because null and true are
    // not the text "sent", and the row with id 7 only because its id is not a string.
    EXPECT_EQ(ReceiveSteps::stillSentIds(rows, me), (QSet<QString>{QStringLiteral("a"), QStringLiteral("d")}));
    // Without an account, only the status counts (a status read names no sender).
    EXPECT_EQ(ReceiveSteps::stillSentIds(rows, QString()),
              (QSet<QString>{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}));
}

TEST(ReceiveStepsTest, APeersIdsAreIdsBeforeAnythingIsNamedFromThem)
{
    // The two ids differ only in the third group, whose first digit is the version: 4e7b against
    // 11e7. The second is still a well-formed UUID, so its refusal comes from the version and not
    // the shape.
    const QString v4 = QStringLiteral("3f2b8c1e-9d4a-4e7b-8a1c-2b3c4d5e6f70");
    const QString v1 = QStringLiteral("3f2b8c1e-9d4a-11e7-8a1c-2b3c4d5e6f70");
    EXPECT_TRUE(ReceiveSteps::idsAreIds(v4, v4, v4));
    // An absent third id is accepted, while an empty string in the same place is refused below;
    // pass nullopt for "none", never an empty text.
    EXPECT_TRUE(ReceiveSteps::idsAreIds(v4, v4, std::nullopt));
    EXPECT_FALSE(ReceiveSteps::idsAreIds(v1, v4, v4)) << "a message id must be version 4";
    // Each value is tried in one position with valid ids in the other two, so a check missing for
    // a single argument shows up. The last value begins with a complete valid id and adds "/..",
    // so matching only the start of the text is not enough.
    for (const QString& hostile : {QStringLiteral("../../etc/passwd"), QString(), QStringLiteral("x' OR 1=1 --"),
                                   QStringLiteral("3f2b8c1e-9d4a-4e7b-8a1c-2b3c4d5e6f70/..")}) {
        EXPECT_FALSE(ReceiveSteps::idsAreIds(hostile, v4, v4)) << hostile.toStdString();
        EXPECT_FALSE(ReceiveSteps::idsAreIds(v4, hostile, v4)) << hostile.toStdString();
        EXPECT_FALSE(ReceiveSteps::idsAreIds(v4, v4, hostile)) << hostile.toStdString();
    }
    EXPECT_EQ(ReceiveSteps::peerFileName(QStringLiteral("../../.bashrc")).contains(QLatin1Char('/')), false);
}

} // namespace
