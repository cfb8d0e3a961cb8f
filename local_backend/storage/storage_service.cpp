/*
 * Answers storage requests for two fixed buckets, keeping an object as a row in storage_objects
 * plus a file named by the object's id. handle() cuts the path into bucket and object name,
 * settles public reads before it looks at the caller, and passes the rest on to upload, download
 * or removal. Outside public reads, mayAccess() decides from the name itself whether a user may
 * touch an object, so names carry the ownership rule. An upload writes the file before the row and
 * a removal drops the row before the file, so a stop between the two leaves a file without a row,
 * not a row without a file.
 */
#include "storage/storage_service.h"

#include "common/crypto.h"
#include "common/time_text.h"
#include "store/store.h"

#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cstdio>

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Storage answers every error that is not a 500 with HTTP 400; the real
// status is the body's statusCode.
HttpResponse storageError(int status, const QString& code, const QString& error, const QString& message)
{
    return HttpResponse::json(status >= 500 ? status : 400,
                              QJsonObject{{s("statusCode"), QString::number(status)},
                                          {s("code"), code},
                                          {s("error"), error},
                                          {s("message"), message}});
}

HttpResponse accessDenied()
{
    return storageError(403, s("AccessDenied"), s("Unauthorized"), s("new row violates row-level security policy"));
}

HttpResponse internalError()
{
    return storageError(500, s("InternalError"), s("internal"), s("internal error"));
}

HttpResponse notFound()
{
    return storageError(404, s("NoSuchKey"), s("not_found"), s("Object not found"));
}

bool validKey(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z0-9_/!.*'() &$=@;:+,?-]+$)"));
    if (!pattern.match(name).hasMatch())
        return false;
    // The split refuses what the pattern lets through: "a//b", "/a" and "a/" give an empty part
    // and "a/../b" gives "..", while dots inside a part, as in "a..b", pass.
    for (const QString& part : name.split(u'/')) {
        if (part.isEmpty() || part == u"." || part == u"..")
            return false;
    }
    return true;
}

// Cuts the parameters off and lowers the case, so "Image/JPEG; q=1" compares equal to a bucket's
// "image/jpeg". A missing or empty header counts as application/octet-stream, which media_files
// accepts and avatars does not.
QString mimeOf(const HttpRequest& request)
{
    QString type = QString::fromLatin1(request.header("content-type"));
    const qsizetype semicolon = type.indexOf(u';');
    if (semicolon >= 0)
        type = type.left(semicolon);
    type = type.trimmed().toLower();
    return type.isEmpty() ? s("application/octet-stream") : type;
}

// Columns are read by position, so the SELECT in removeMany() must keep this order. The id doubles
// as the version because upload() gives a replaced object a new id.
QJsonObject objectJson(const QString& bucket, const QVariantList& row)
{
    // row: name, id, owner, content_type, size, created_at, updated_at
    const QString created = formatAuthTime(row.at(5).toLongLong());
    const QString updated = formatAuthTime(row.at(6).toLongLong());
    return QJsonObject{{s("name"), row.at(0).toString()},
                       {s("bucket_id"), bucket},
                       {s("owner"), row.at(2).toString()},
                       {s("owner_id"), row.at(2).toString()},
                       {s("id"), row.at(1).toString()},
                       {s("version"), row.at(1).toString()},
                       {s("created_at"), created},
                       {s("updated_at"), updated},
                       {s("last_accessed_at"), updated},
                       {s("metadata"), QJsonObject{{s("size"), row.at(4).toLongLong()},
                                                   {s("mimetype"), row.at(3).toString()},
                                                   {s("contentLength"), row.at(4).toLongLong()}}},
                       {s("user_metadata"), QJsonValue::Null}};
}

} // namespace

// The pointer leads into a static array, so it stays valid after the call and callers need not
// copy the bucket. An unknown id gives null, which handle() turns into a 404.
const StorageService::Bucket* StorageService::findBucket(const QString& id)
{
    static const Bucket buckets[] = {
        {s("media_files"), 104857616, s("application/octet-stream")},
        {s("avatars"), 5 * 1024 * 1024, s("image/jpeg")},
    };
    for (const Bucket& b : buckets) {
        if (b.id == id)
            return &b;
    }
    return nullptr;
}

bool StorageService::mayAccess(const Bucket& bucket, const QString& name, const QString& userId)
{
    // Without this an empty user id would equal the empty first part of a name such as "/x.jpg" in
    // the avatars rule below.
    if (userId.isEmpty())
        return false;
    const QStringList parts = name.split(u'/');
    // An avatar needs the user's own id as its first folder and something after it: "u1/a.jpg" and
    // "u1/x/a.jpg" belong to u1, a bare "u1" to nobody.
    if (bucket.id == u"avatars")
        return parts.size() >= 2 && parts.first() == userId;
    static const QStringList folders{s("encrypted_image_messages"), s("encrypted_video_messages"),
                                     s("encrypted_voice_messages"), s("encrypted_document_messages")};
    // Exactly three parts are asked for: one of the four folders, the user's id and the file. For
    // u1, "encrypted_image_messages/u1/<uuid>.enc" passes, but the same name under u2 or with a
    // further folder does not.
    if (parts.size() != 3 || !folders.contains(parts.at(0)) || parts.at(1) != userId)
        return false;
    const QString file = parts.at(2);
    // chopped(4) takes off ".enc"; the rest must be something normalizeUuid() gives a non-empty
    // answer for.
    return file.endsWith(s(".enc")) && !normalizeUuid(file.chopped(4)).isEmpty();
}

bool StorageService::isPublicRead(const HttpRequest& request, const QString& path)
{
    return (request.method == "GET" || request.method == "HEAD") && path.startsWith(s("/object/public/"));
}

QString StorageService::objectFile(const QString& id) const
{
    // Only builds the path; the folder is made by objectsDir() when something is written. Both
    // must lead to the same "objects" folder, or written files would not be found again.
    return QDir(m_store.dataDir()).filePath(s("objects/") + id);
}


HttpResponse StorageService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    QString rest;
    bool publicRead = false;
    // The more specific prefixes are tested before "/object/", which would match them too. A POST
    // to "/object/public/avatars/x" is no public read, so it reaches that last branch, where
    // "public" is taken for the bucket and answered with NoSuchBucket.
    if (isPublicRead(request, path)) {
        // The number is the length of the prefix, as are the 22 and 8 below:
        // "/object/public/avatars/u1/a.jpg" leaves "avatars/u1/a.jpg". A changed prefix needs its
        // number changed with it.
        rest = path.mid(15);
        publicRead = true;
    } else if (path.startsWith(s("/object/authenticated/"))) {
        rest = path.mid(22);
    } else if (path.startsWith(s("/object/"))) {
        rest = path.mid(8);
    } else {
        return storageError(404, s("NotFound"), s("not_found"), s("Route not found"));
    }
    const qsizetype slash = rest.indexOf(u'/');
    const QString bucketId = slash < 0 ? rest : rest.left(slash);
    QString name = slash < 0 ? QString() : rest.mid(slash + 1);
    // Makes "avatars/" the same as "avatars": both leave an empty name, which is what sends a
    // DELETE to removeMany().
    while (name.endsWith(u'/'))
        name.chop(1);
    const Bucket* bucket = findBucket(bucketId);
    if (!bucket)
        return storageError(404, s("NoSuchBucket"), s("Bucket not found"), s("Bucket not found"));
    // Comes before the check of the caller, so an expired or invalid token does not stop a public
    // read. The null caller tells download() to leave out mayAccess(); the name serves only as a
    // bound value, never as a path.
    if (publicRead)
        return download(*bucket, name, nullptr);
    if (caller.kind == Caller::Kind::Expired || caller.kind == Caller::Kind::Invalid)
        return storageError(403, s("AccessDenied"), s("Unauthorized"),
                            caller.kind == Caller::Kind::Expired ? s("\"exp\" claim timestamp check failed")
                                                                 : s("signature verification failed"));
    // Has to stand before validKey(), which refuses the empty name that marks a removal of many
    // objects.
    if (request.method == "DELETE" && name.isEmpty())
        return removeMany(request, *bucket, caller);
    if (!validKey(name))
        return storageError(400, s("InvalidKey"), s("InvalidKey"), s("Invalid key: ") + name);
    if (request.method == "POST" || request.method == "PUT")
        return upload(request, *bucket, name, caller);
    if (request.method == "GET" || request.method == "HEAD")
        return download(*bucket, name, &caller);
    if (request.method == "DELETE")
        return removeOne(*bucket, name, caller);
    return storageError(405, s("MethodNotAllowed"), s("method_not_allowed"), s("Method not allowed"));
}

HttpResponse StorageService::upload(const HttpRequest& request, const Bucket& bucket, const QString& name,
                                    const Caller& caller)
{
    if (!caller.isUser() || !mayAccess(bucket, name, caller.userId))
        return accessDenied();
    const QString mime = mimeOf(request);
    if (mime != bucket.mimeType)
        return storageError(415, s("InvalidMimeType"), s("invalid_mime_type"),
                            QStringLiteral("mime type %1 is not supported").arg(mime));
    if (request.body.size() > bucket.sizeLimit)
        return storageError(413, s("EntityTooLarge"), s("Payload too large"),
                            s("The object exceeded the maximum allowed size"));
    // PUT may always replace; POST only when the x-upsert header is exactly "true".
    const bool upsert = request.method == "PUT" || request.header("x-upsert") == "true";
    Database& db = m_store.db();
    const QueryResult existing =
        db.run(s("SELECT id FROM storage_objects WHERE bucket = ? AND name = ?"), {bucket.id, name});
    if (!existing.ok)
        return internalError();
    const bool exists = !existing.rows.isEmpty();
    if (exists && !upsert)
        return storageError(409, s("KeyAlreadyExists"), s("Duplicate"), s("The resource already exists"));
    // Reached only with upsert set, so even a PUT cannot overwrite an avatar; a changed picture
    // needs a new name.
    if (exists && bucket.id == u"avatars")
        return accessDenied();   // no UPDATE rule: every avatar is a new object
    // A replacement gets a fresh id too, so its bytes go to a file of their own and the old object
    // stays readable until the new row is committed.
    const QString id = newUuid();
    if (const QString failure = writeObjectFile(id, request.body); !failure.isEmpty()) {
        // As the storage server answers a failed write: a 500, here with its reason.
        std::fprintf(stderr, "yorv_local_backend: an upload could not be stored: %s\n", qPrintable(failure));
        return storageError(500, s("InternalError"), s("internal"), s("The object could not be stored: ") + failure);
    }
    // The file comes before its row: a failed row write removes the new
    // file, and the old bytes go only once a committed row no longer names them.
    if (!recordObject(bucket, name, id, mime, request.body.size(), caller.userId, exists)) {
        QFile::remove(objectFile(id));
        return internalError();
    }
    // The id read before the update is needed here, since the row now holds the new one.
    if (exists)
        QFile::remove(objectFile(existing.rows.first().at(0).toString()));
    return HttpResponse::json(200, QJsonObject{{s("Id"), id}, {s("Key"), bucket.id + u'/' + name}});
}

// Turns the exception of the platform call into text, so upload() can answer with the reason; an
// empty string means success.
QString StorageService::writeObjectFile(const QString& id, const QByteArray& bytes)
{
    const QString folder = m_store.objectsDir();
    if (folder.isEmpty())
        return s("the objects folder cannot be made");
    try {
        // Whole or not at all: a full disk never leaves an empty or cut object.
        platform::replaceFileContents(QDir(folder).filePath(id), bytes);
        return {};
    } catch (const platform::PlatformError& error) {
        return QString::fromUtf8(error.what());
    }
}

// A replacement changes the id, type, size, owner and update time but keeps created_at. Each early
// or failed return leaves the rollback to the Transaction's destructor or its commit().
bool StorageService::recordObject(const Bucket& bucket, const QString& name, const QString& id, const QString& mime,
                                  qint64 size, const QString& owner, bool replacing)
{
    Database& db = m_store.db();
    Transaction tx(db);
    if (!tx.active())
        return false;
    const qint64 now = nowMicros();
    const QueryResult written =
        replacing ? db.run(s("UPDATE storage_objects SET id = ?, content_type = ?, size = ?, file = ?, updated_at = ?, "
                             "owner = ? WHERE bucket = ? AND name = ?"),
                           {id, mime, size, id, now, owner, bucket.id, name})
                  : db.run(s("INSERT INTO storage_objects (bucket, name, id, owner, content_type, size, file, "
                             "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                           {bucket.id, name, id, owner, mime, size, id, now, now});
    // One changed row is required: an UPDATE whose row is gone succeeds in SQLite with 0 changes,
    // and without this check the upload would be reported as stored with no row naming its file.
    return written.ok && written.changes == 1 && tx.commit();
}

HttpResponse StorageService::download(const Bucket& bucket, const QString& name, const Caller* caller)
{
    // A refused caller gets the same 404 as a missing object, so the answer does not tell whether
    // the name exists.
    if (caller && !mayAccess(bucket, name, caller->userId))
        return notFound();
    const QueryResult found = m_store.db().run(
        s("SELECT id, content_type FROM storage_objects WHERE bucket = ? AND name = ?"), {bucket.id, name});
    if (!found.ok || found.rows.isEmpty())
        return notFound();
    // Shared ownership lets the open file outlive this call when the response streams it.
    auto file = std::make_shared<QFile>(objectFile(found.rows.first().at(0).toString()));
    if (!file->open(QIODevice::ReadOnly))
        return notFound();
    const QByteArray type = found.rows.first().at(1).toString().toUtf8();
    // Large objects go out as the client reads them, never whole in memory.
    if (file->size() > kWholeReadBytes)
        return HttpResponse::fromFile(std::move(file), type).header("Cache-Control", "max-age=3600");
    return HttpResponse::raw(200, file->readAll(), type).header("Cache-Control", "max-age=3600");
}

HttpResponse StorageService::removeMany(const HttpRequest& request, const Bucket& bucket, const Caller& caller)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    const QJsonArray prefixes = doc.object().value(s("prefixes")).toArray();
    // Between 1 and 1000 entries are accepted. Despite the field's name they are matched as whole
    // object names, not as beginnings of names.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || prefixes.isEmpty() || prefixes.size() > 1000)
        return storageError(400, s("InvalidRequest"), s("invalid_request"), s("body/prefixes must be a non-empty array"));
    if (!caller.isUser())
        return HttpResponse::json(200, QJsonArray{});
    QJsonArray deleted;
    Database& db = m_store.db();
    for (const QJsonValue& v : prefixes) {
        const QString name = v.toString();
        // A name that is malformed, not the caller's or not found is skipped without an error, so
        // the reply lists only what was removed. An entry that is not a string becomes an empty
        // name and ends here; a name given twice finds no row the second time.
        if (!validKey(name) || !mayAccess(bucket, name, caller.userId))
            continue;
        const QueryResult found = db.run(
            s("SELECT name, id, owner, content_type, size, created_at, updated_at FROM storage_objects "
              "WHERE bucket = ? AND name = ?"),
            {bucket.id, name});
        if (!found.ok || found.rows.isEmpty())
            continue;
        // The row was read first because the reply describes the object and the file is found
        // through its id; neither could be had after this.
        if (!db.run(s("DELETE FROM storage_objects WHERE bucket = ? AND name = ?"), {bucket.id, name}).ok)
            continue;
        QFile::remove(objectFile(found.rows.first().at(1).toString()));
        deleted.append(objectJson(bucket.id, found.rows.first()));
    }
    return HttpResponse::json(200, deleted);
}

HttpResponse StorageService::removeOne(const Bucket& bucket, const QString& name, const Caller& caller)
{
    if (!caller.isUser() || !mayAccess(bucket, name, caller.userId))
        return notFound();
    const QVariant id =
        m_store.db().scalar(s("SELECT id FROM storage_objects WHERE bucket = ? AND name = ?"), {bucket.id, name});
    // Invalid means no row or a failed query, and both are answered as not found.
    if (!id.isValid())
        return notFound();
    if (!m_store.db().run(s("DELETE FROM storage_objects WHERE bucket = ? AND name = ?"), {bucket.id, name}).ok)
        return internalError();
    QFile::remove(objectFile(id.toString()));
    return HttpResponse::json(200, QJsonObject{{s("message"), s("Successfully deleted")}});
}

} // namespace yorv::local
