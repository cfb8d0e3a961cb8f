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

// Lists a peer could send as a video (under a name like "<id>.mp4") that
// FFmpeg, left to detect their kind, follows to another local file of the
// user's: `target` is the file each names.
struct HostileVideoList {
    const char* name;
    QByteArray bytes;
    QString target;
};

// `ownVideo` is named by its full path; `picture` lies beside the list and
// is named by its file name alone, as a list's safe entries must be.
inline QList<HostileVideoList> hostileVideoLists(const QString& ownVideo, const QString& picture)
{
    const QByteArray video = ownVideo.toUtf8();
    const QByteArray pictureName = picture.section(QLatin1Char('/'), -1).toUtf8();
    const QByteArray hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n";
    return {
        {"an HLS playlist naming an own video", hls + video + "\n#EXT-X-ENDLIST\n", ownVideo},
        {"an HLS playlist naming an own video by a file address", hls + "file:" + video + "\n#EXT-X-ENDLIST\n",
         ownVideo},
        {"an ffconcat list naming a picture beside it", "ffconcat version 1.0\nfile " + pictureName + "\n", picture},
        {"an ffconcat list naming a picture and a duration", "ffconcat version 1.0\nfile '" + pictureName
                                                                 + "'\nduration 5\n",
         picture},
    };
}

inline bool writeHostileFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool writeHostileFile(const QString& path, const HostileMediaFile& hostile)
{
    return writeHostileFile(path, hostile.bytes);
}

} // namespace yorv::test
