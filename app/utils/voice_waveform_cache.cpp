/*
 * Turns waveform text, a JSON array or comma-separated numbers, into bar heights and remembers
 * them by message id. get answers from the cache when it can; otherwise it calls parse, which
 * throws on bad input, and falls back to defaultBars. All calls share one process-wide list
 * without a lock, so they must not run on several threads at once.
 */
#include "utils/voice_waveform_cache.h"

#include "utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <stdexcept>
#include <utility>

namespace {

constexpr int kMaxBars = 200;
// A peer's text goes into the log only this far.
constexpr int kLoggedData = 200;

QString loggedData(const QString& data)
{
    return data.size() <= kLoggedData ? data : data.left(kLoggedData) + QStringLiteral("…");
}

// Entries stay in the order they were added, and a lookup does not move them. The pointer from
// find holds only until the list changes, so get copies the bars at once.
struct Entries {
    QList<std::pair<QString, QList<double>>> list;

    const QList<double>* find(const QString& id) const
    {
        for (const auto& entry : list)
            if (entry.first == id)
                return &entry.second;
        return nullptr;
    }
};

Entries& entries()
{
    static Entries cache;
    return cache;
}

// A peer's waveform is at most 200 bars of heights from 0 to 1; anything
// else is refused, and the bubble draws its default bars instead.
void checkBars(const QList<double>& bars)
{
    if (bars.size() > kMaxBars)
        throw std::runtime_error("waveform has more than 200 bars");
    // Written as a negated range so that NaN is refused too, since both comparisons are false for
    // it.
    for (const double value : bars)
        if (!(value >= 0.0 && value <= 1.0))
            throw std::runtime_error("waveform value outside 0..1");
}

} // namespace

QList<double> VoiceWaveformCache::parse(const QString& data)
{
    QList<double> bars;
    if (data.startsWith(QLatin1Char('['))) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(data.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray())
            throw std::runtime_error(("FormatException: " + error.errorString()).toStdString());
        // Whole numbers are accepted too: older senders wrote "1" for 1.0.
        for (const QJsonValue& value : doc.array()) {
            if (!value.isDouble())
                throw std::runtime_error("type is not a subtype of double");
            bars.append(value.toDouble());
        }
        // An empty array passes and gives no bars; get then caches the empty list rather than the
        // default bars.
        checkBars(bars);
        return bars;
    }
    // Empty pieces are kept by the split and fail to convert, so "0.3,0.7," is refused as a whole.
    for (const QString& piece : data.split(QLatin1Char(','))) {
        bool ok = false;
        const double value = piece.trimmed().toDouble(&ok);
        if (!ok)
            throw std::runtime_error(("FormatException: Invalid double " + piece.trimmed()).toStdString());
        bars.append(value);
    }
    checkBars(bars);
    return bars;
}

QList<double> VoiceWaveformCache::defaultBars()
{
    QList<double> bars;
    bars.reserve(kDefaultBars);
    for (int i = 0; i < kDefaultBars; ++i)
        bars.append(i % 2 == 0 ? 0.3 : 0.7);
    return bars;
}

QList<double> VoiceWaveformCache::get(const QString& messageId, const QString& data)
{
    Entries& cache = entries();
    // A hit ignores data, so a changed waveform for the same message shows only after clear or
    // once the entry has been trimmed.
    if (const QList<double>* cached = cache.find(messageId))
        return *cached;
    QList<double> bars;
    if (data.isEmpty()) {
        bars = defaultBars();
    } else {
        try {
            bars = parse(data);
        } catch (const std::exception& e) {
            Logger::warning(QStringLiteral("⚠️ Error parsing waveform data: ") + QString::fromUtf8(e.what())
                            + QStringLiteral(" (data: ") + loggedData(data) + QStringLiteral(")"));
            // The default bars are cached like parsed ones, so bad data is not parsed and logged
            // again on each call.
            bars = defaultBars();
        }
    }
    // New entries go to the end, so the trim below drops the oldest, several at a time, and never
    // needs to run on every insertion.
    cache.list.append({messageId, bars});
    if (cache.list.size() > kLimit)
        cache.list.remove(0, kTrim);
    return bars;
}

void VoiceWaveformCache::clear(const QString& messageId)
{
    entries().list.removeIf([&](const auto& entry) { return entry.first == messageId; });
}

int VoiceWaveformCache::size()
{
    return static_cast<int>(entries().list.size());
}
