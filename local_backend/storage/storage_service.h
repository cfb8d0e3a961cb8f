#pragma once

#include "server/http_types.h"
#include "server/request_auth.h"

#include <QString>

namespace yorv::local {

class Store;

// /storage/v1: the two public buckets, with their size, type and path rules.
// Object bytes live under DIR/objects/<object id>; names never become paths.
class StorageService {
public:
    explicit StorageService(Store& store) : m_store(store) {}

    // `path` is the part after "/storage/v1".
    HttpResponse handle(const HttpRequest& request, const QString& path, const Caller& caller);
    // GET /object/public/<bucket>/<name>, served without any key.
    static bool isPublicRead(const HttpRequest& request, const QString& path);

private:
    struct Bucket {
        QString id;
        qint64 sizeLimit = 0;
        QString mimeType;
    };
    static const Bucket* findBucket(const QString& id);
    static bool mayAccess(const Bucket& bucket, const QString& name, const QString& userId);

    HttpResponse upload(const HttpRequest& request, const Bucket& bucket, const QString& name, const Caller& caller);
    HttpResponse download(const Bucket& bucket, const QString& name, const Caller* caller);
    HttpResponse removeMany(const HttpRequest& request, const Bucket& bucket, const Caller& caller);
    HttpResponse removeOne(const Bucket& bucket, const QString& name, const Caller& caller);
    QString objectFile(const QString& id) const;
    // Empty when written, else why not (the system's reason: "No space left on device").
    QString writeObjectFile(const QString& id, const QByteArray& bytes);
    // The object's row, inserted or replaced in one committed transaction.
    bool recordObject(const Bucket& bucket, const QString& name, const QString& id, const QString& mime, qint64 size,
                      const QString& owner, bool replacing);

    // Objects up to this size are answered from memory, larger ones streamed.
    static constexpr qint64 kWholeReadBytes = 1024 * 1024;

    Store& m_store;
};

} // namespace yorv::local
