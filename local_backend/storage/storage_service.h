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

    Store& m_store;
};

} // namespace yorv::local
