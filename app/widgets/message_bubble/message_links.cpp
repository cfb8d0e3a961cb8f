/*
 * Finds web addresses in message text with one regular expression and prepares a match for
 * opening. find() gives the place and text of each match, addressFor() adds a scheme where the
 * matched text has none, and canOpen() accepts a URL only with an http or https scheme and a host.
 * The expression is compiled at the first use and shared by later calls.
 */
#include "widgets/message_bubble/message_links.h"

#include <QUrl>

namespace {

// The endings are tried in this order; the first that fits wins, so
// "company" is linked as far as "com".
constexpr auto kLinkPattern =
    R"((?:https?:\/\/[^\s]+)|(?:www\.[^\s]+)|(?:[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]\.(?:com|org|net|edu|gov|mil|int|io|co|uk|us|ca|au|de|fr|it|es|nl|be|ch|at|se|no|dk|fi|jp|cn|in|br|ru|za|mx|ar|cl|pe|ve|eg|ng|ke|gh|tz|ma|dz|ao|mw|bw|na|zm|zw|et|sd|ug|rw|bi|dj|so|er|km|sc|mu|re|yt|mg|info|biz|name|pro|aero|asia|cat|coop|jobs|mobi|museum|tel|travel|xxx|post|app|dev|page|site|website|online|store|shop|blog|news|media|tech|digital|cloud|email|live|space|world|today|guru|ninja|expert|zone|fun|life|style|design|art|photo|pics|gallery|video|music|audio|radio|tv|film|movie|games|game|play|win|bet|casino|poker|sport|fitness|health|care|clinic|doctor|hospital|pharmacy|legal|law|lawyer|finance|bank|money|loan|credit|insurance|tax|realty|estate|property|house|rent|sale|buy|deals|market|trade|exchange|business|company|solutions|services|consulting|agency|studio|group|team|club|community|network|social|chat|forum|wiki|education|academy|school|university|college|training|course|study|science|research|technology|software|code|data|systems|security|crypto|blockchain|nft|web|internet|host|server|domains|register|click|link|url|tips|guide|help|support|center|hub|portal|platform|tools|apps|mobile|android|ios|windows|mac|linux)(?:\/[^\s]*)?))";

} // namespace

const QRegularExpression& MessageLinks::pattern()
{
    // Unicode properties so that every white space (line separators
    // included) ends an address, as in the texts people paste.
    static const QRegularExpression re(QString::fromLatin1(kLinkPattern),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QList<LinkMatch> MessageLinks::find(const QString& text)
{
    QList<LinkMatch> out;
    if (text.isEmpty())
        return out;
    auto it = pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedLength() > 0)
            out.append(LinkMatch{static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()),
                                 m.captured()});
    }
    return out;
}

QString MessageLinks::addressFor(const QString& matchedText)
{
    if (matchedText.startsWith(QLatin1String("http://")) || matchedText.startsWith(QLatin1String("https://")))
        return matchedText;
    return QStringLiteral("https://") + matchedText;
}

bool MessageLinks::canOpen(const QUrl& url)
{
    const QString scheme = url.scheme();
    // QUrl lower-cases the scheme when it parses, so comparing with lower case is enough. A
    // "mailto:" address fails on both the host and the scheme.
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
