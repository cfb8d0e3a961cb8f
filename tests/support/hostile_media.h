#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QUrl>

namespace yorv::test {

// Files a peer could send as a voice note or a video that, opened by a media
// player that follows what they name, fetch the address (telling its server
// who listens, and when) or play another local file (a playable one, so that
// a player that follows it is seen to load it).
struct HostileMediaFile {
    const char* name;
    QByteArray bytes;
};

inline QList<HostileMediaFile> hostileMediaFiles(const QUrl& address, const QString& localFile)
{
    const QByteArray url = address.toString().toUtf8();
    const QByteArray local = localFile.toUtf8();
    return {
        {"an M3U playlist", "#EXTM3U\n#EXTINF:3,note\n" + url + "/m3u.m4a\n"},
        {"an HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "/hls.ts\n#EXT-X-ENDLIST\n"},
        {"a PLS playlist", "[playlist]\nFile1=" + url + "/pls.m4a\nNumberOfEntries=1\n"},
        {"an edit list", "# mpv EDL v0\n" + url + "/edl.m4a,0,5\n"},
        {"an edit list naming a local file", "# mpv EDL v0\n" + local + ",0,1\n"},
        {"a playlist naming a local file", "#EXTM3U\n" + local + "\n"},
        {"a cue sheet", "FILE \"" + url + "/cue.m4a\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"},
        {"an FFmpeg concat list", "ffconcat version 1.0\nfile " + url + "/concat.m4a\n"},
        {"a bare address", url + "/plain.m4a\n"},
    };
}

inline bool writeHostileFile(const QString& path, const HostileMediaFile& hostile)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(hostile.bytes) == hostile.bytes.size();
}

} // namespace yorv::test
