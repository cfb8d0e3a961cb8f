#include "platform/media_container.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace yorv::platform {

namespace {

constexpr qsizetype kHeadBytes = 64;
// A file type box names its brands in four bytes each; a real one is short.
constexpr quint32 kMaxFileTypeBox = 1024;

quint32 boxSize(const QByteArray& head)
{
    return qFromBigEndian<quint32>(head.constData());
}

bool isFourCc(const QByteArray& code)
{
    return code.size() == 4
           && std::all_of(code.begin(), code.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// An MPEG-4 file starts with its file type box ("ftyp"): size, type, major
// brand, minor version and the compatible brands.
bool startsWithFileTypeBox(const QByteArray& head)
{
    if (head.size() < 16 || head.mid(4, 4) != "ftyp")
        return false;
    const quint32 size = boxSize(head);
    return size >= 16 && size <= kMaxFileTypeBox && size % 4 == 0 && isFourCc(head.mid(8, 4));
}

QByteArray majorBrand(const QByteArray& head)
{
    return head.mid(8, 4);
}

// Older QuickTime files start straight with one of these atoms.
bool startsWithQuickTimeAtom(const QByteArray& head)
{
    if (head.size() < 8 || boxSize(head) < 8)
        return false;
    const QByteArray type = head.mid(4, 4);
    return type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip";
}

QByteArray headOf(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(kHeadBytes);
}

} // namespace

MediaContainer mediaContainerOf(const QByteArray& head)
{
    if (startsWithFileTypeBox(head) || startsWithQuickTimeAtom(head))
        return MediaContainer::isoMedia;
    if (head.startsWith("\x1A\x45\xDF\xA3"))
        return MediaContainer::matroska;
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "AVI ")
        return MediaContainer::avi;
    return MediaContainer::unknown;
}

MediaContainer mediaContainerOfFile(const QString& path)
{
    return mediaContainerOf(headOf(path));
}

bool isVoiceNoteFile(const QString& path)
{
    const QByteArray head = headOf(path);
    // QuickTime movies are not audio files of ours, whatever they hold.
    return startsWithFileTypeBox(head) && majorBrand(head) != "qt  ";
}

bool isSentVideoFile(const QString& path)
{
    return mediaContainerOfFile(path) != MediaContainer::unknown;
}

} // namespace yorv::platform
