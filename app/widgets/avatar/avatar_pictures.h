#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QTimer>

class QPainter;

// The decoded profile pictures on screen, shared by every avatar view and
// painted list: a picture is found through the avatar service (the local
// cache first), decoded off the interface thread at three times its display
// size, and kept per user, size and refresh mark. A new refresh mark loads
// the picture again.
class AvatarPictures final : public QObject {
    Q_OBJECT

public:
    // Downloading: into the cache (the grey loading circle). Receiving:
    // shown straight from its address and still arriving (the lighter
    // circle with the received share).
    enum class State { Checking, Downloading, Receiving, Picture, Fallback };

    struct Request {
        QString userId;
        int side = 0;              // display diameter in logical pixels
        QString cacheKey;          // the user's refresh mark, or empty
        bool enableCaching = true; // false: shown straight from the address
    };

    static AvatarPictures& instance();

    // The picture when it is decoded; otherwise null, and a load starts.
    QImage picture(const Request& request);
    State state(const Request& request) const;
    // While Receiving: received ÷ expected bytes, or -1 while the size is
    // not known.
    double progress(const Request& request) const;
    // Where the picture shown for the user came from (its address), or empty.
    QString sourceOf(const Request& request) const;
    // Forgets every decoded picture; views load them again.
    void clearDecoded();
    // Forgets the user's decoded pictures only.
    void clearDecoded(const QString& userId);

    // Draws the avatar into the square: the picture clipped to the circle,
    // the letter circle without one, a grey circle with a turning ring while
    // it downloads, a lighter one with the received share (a turning ring
    // while the size is unknown) while it arrives.
    static void paint(QPainter& painter, const QRectF& bounds, const QImage& picture, State state,
                      const QString& username, const QString& userId, double progress = -1);
    // The picture, the state and the drawing in one, for painted lists;
    // notes what was drawn under `place` for program drivers (a picture, or
    // the letter once no picture was found; nothing while one is looked for).
    void paintFor(QPainter& painter, const QRectF& bounds, const Request& request, const QString& username,
                  const QString& place);
    // What each place last drew per user: place → user id → the address of the
    // picture, or empty for the letter circle.
    const QHash<QString, QHash<QString, QString>>& painted() const { return m_painted; }
    void notePainted(const QString& place, const QString& userId, const QString& source);

signals:
    // A picture of the user is ready or gone; empty id: all of them.
    void pictureChanged(const QString& userId);

private:
    AvatarPictures();

    struct Entry {
        QString userId;
        State state = State::Checking;
        QImage image;
        QString source;
        QString cacheKey;
        quint64 generation = 0;
        double progress = -1;
    };
    struct Outcome {
        State state = State::Fallback;
        QImage image;
        QString source;
    };

    static QString keyOf(const Request& request);
    static QImage shownImage(const Entry& entry);
    QCoro::Task<void> load(QString key, Request request, quint64 generation);
    void setState(const QString& key, quint64 generation, State state, double progress = -1);
    void turnRings();
    static QCoro::Task<Outcome> loadCached(QString userId, QString path, int decodeSide);
    QCoro::Task<Outcome> loadFromAddress(QString key, quint64 generation, QString address, int decodeSide);

    QHash<QString, Entry> m_entries;
    // Redraws the turning rings while any picture is on its way.
    QTimer m_turn;
    QHash<QString, QHash<QString, QString>> m_painted;
    quint64 m_generation = 0;
};
