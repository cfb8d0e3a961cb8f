#include "plugins/preferences/indented_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace yorv::plugins {

namespace {

// The indented text of an object: "{\n}\n" when empty, else "{\n", its
// members (each on lines of its own, its first line indented by four
// spaces) joined by ",\n", and "\n}\n".
constexpr QByteArrayView kOpening = "{\n";
constexpr QByteArrayView kEmpty = "{\n}\n";
constexpr QByteArrayView kClosing = "\n}\n";
constexpr QByteArrayView kSeparator = ",\n";
// Where a member of the object starts; members of nested values are
// indented further, and a string holds no line break of its own.
constexpr QByteArrayView kMemberStart = "\n    \"";
constexpr qsizetype kIndent = 4;

// A member as it stands in the whole document: a member at the top of a
// document of its own stands between "{\n" and "\n}\n" exactly as it does
// there.
QByteArray memberText(const QString& key, const QJsonValue& value)
{
    const QByteArray alone = QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Indented);
    return alone.mid(kOpening.size(), alone.size() - kOpening.size() - kClosing.size());
}

// The text of a member alone in a document, in `scratch`: it stands there
// between "{\n" and "\n}\n" as it does among the others.
const QByteArray& alone(QByteArrayView member, QByteArray& scratch)
{
    scratch.truncate(0);
    scratch.append(kOpening).append(member).append(kClosing);
    return scratch;
}

// The key of the one member a member's text holds; none when it holds no
// member or more than one. `scratch` is reused from member to member.
std::optional<QString> keyOfMember(QByteArrayView member, QByteArray& scratch)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(alone(member, scratch), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.size() != 1)
        return std::nullopt;
    return object.constBegin().key();
}

// Whether a member's text is what the document writes for it.
bool isWrittenAsTheDocumentWritesIt(QByteArrayView member, QByteArray& scratch)
{
    return QJsonDocument::fromJson(alone(member, scratch)).toJson(QJsonDocument::Indented) == scratch;
}

// Whether the character at `at` follows an odd run of backslashes.
bool isEscaped(QByteArrayView text, qsizetype at)
{
    qsizetype backslashes = 0;
    while (at - backslashes > 0 && text[at - backslashes - 1] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

// A key as its text in the document holds it (UTF-8, escaped as JSON).
QString decodedKey(QByteArrayView text)
{
    if (!text.contains('\\'))
        return QString::fromUtf8(text);
    const QByteArray quoted = "[\"" + text.toByteArray() + "\"]";
    return QJsonDocument::fromJson(quoted).array().at(0).toString();
}

// `key` against a key's text in the document, in the order of the
// document's members. Keys are plain ASCII as a rule: those are compared as
// they stand, others decoded first.
int compareKey(const QString& key, QByteArrayView text)
{
    const qsizetype common = std::min(key.size(), text.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t mine = key.at(i).unicode();
        const auto theirs = static_cast<unsigned char>(text[i]);
        if (mine >= 0x80 || theirs >= 0x80 || theirs == '\\')
            return IndentedJson::KeyOrder::compare(key, decodedKey(text));
        if (mine != theirs)
            return mine < theirs ? -1 : 1;
    }
    // A text longer than the key holds more characters however they are
    // written: the key comes first.
    if (key.size() == text.size())
        return 0;
    return key.size() < text.size() ? -1 : 1;
}

} // namespace

int IndentedJson::KeyOrder::compare(QStringView a, QStringView b)
{
    // UTF-16 units in the order of the code points they write: the
    // surrogates after every other unit.
    const auto rank = [](char16_t unit) -> char32_t {
        if (unit < 0xd800)
            return unit;
        return unit < 0xe000 ? unit + 0x2000 : unit - 0x800;
    };
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i)
        if (a[i] != b[i])
            return rank(a[i].unicode()) < rank(b[i].unicode()) ? -1 : 1;
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

IndentedJson::IndentedJson() : m_text(kEmpty.toByteArray()) {}

std::optional<IndentedJson> IndentedJson::fromJson(const QByteArray& bytes)
{
    if (auto kept = indexed(bytes, true))
        return kept;
    return rendered(bytes);
}

std::optional<IndentedJson> IndentedJson::rendered(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return indexed(document.toJson(QJsonDocument::Indented), false);
}

void IndentedJson::settleLayout()
{
    if (m_layoutSettled)
        return;
    QByteArray scratch;
    for (qsizetype i = 0; i < size(); ++i) {
        if (!isWrittenAsTheDocumentWritesIt(member(i), scratch)) {
            // Each member parsed when the text was read: the whole does.
            if (std::optional<IndentedJson> whole = rendered(m_text))
                *this = std::move(*whole);
            break;
        }
    }
    m_layoutSettled = true;
}

std::optional<IndentedJson> IndentedJson::indexed(const QByteArray& text, bool checked)
{
    IndentedJson object;
    object.m_text = text;
    if (QByteArrayView(text) == kEmpty)
        return object;
    if (!text.startsWith(kOpening) || !text.endsWith(kClosing) || text.size() < kOpening.size() + kClosing.size())
        return std::nullopt;
    const qsizetype end = text.size() - kClosing.size();
    // The first member starts right after the opening; each next one after
    // the separator at the end of a line.
    qsizetype start = kOpening.size() - 1;
    do {
        object.m_starts.push_back(start + 1);
        start = QByteArrayView(text).first(end).indexOf(kMemberStart, start + 1);
    } while (start > 0 && text.at(start - 1) == ',');
    if (start > 0 || !QByteArrayView(text).sliced(object.m_starts.front()).startsWith(kMemberStart.sliced(1)))
        return std::nullopt; // a member line after something that ends no member
    if (!checked)
        return object;
    // Each member is one that parses, so that every read finds its value;
    // whether it is written as the document writes it is left to the first
    // change (settleLayout()), which a process that only reads never makes.
    object.m_layoutSettled = false;
    QByteArray scratch;
    QString previous;
    for (qsizetype i = 0; i < object.size(); ++i) {
        std::optional<QString> key = keyOfMember(object.member(i), scratch);
        // In key order, each key once: as the whole document writes them.
        if (!key || (i > 0 && KeyOrder::compare(previous, *key) >= 0))
            return std::nullopt;
        previous = std::move(*key);
    }
    return object;
}

qsizetype IndentedJson::memberEnd(qsizetype index) const
{
    return index + 1 < size() ? m_starts[index + 1] - kSeparator.size() : m_text.size() - kClosing.size();
}

QByteArrayView IndentedJson::member(qsizetype index) const
{
    return QByteArrayView(m_text).sliced(m_starts[index], memberEnd(index) - m_starts[index]);
}

QByteArrayView IndentedJson::keyText(qsizetype index) const
{
    // From after the key's opening quote to the first quote that no
    // backslash escapes.
    const QByteArrayView rest = QByteArrayView(m_text).sliced(m_starts[index] + kIndent + 1);
    qsizetype end = rest.indexOf('"');
    while (end > 0 && isEscaped(rest, end))
        end = rest.indexOf('"', end + 1);
    return rest.first(end);
}

QString IndentedJson::keyAt(qsizetype index) const { return decodedKey(keyText(index)); }

QJsonValue IndentedJson::valueAt(qsizetype index) const
{
    QByteArray scratch;
    const QJsonObject object = QJsonDocument::fromJson(alone(member(index), scratch)).object();
    return object.isEmpty() ? QJsonValue(QJsonValue::Undefined) : object.constBegin().value();
}

std::pair<qsizetype, bool> IndentedJson::find(const QString& key, qsizetype low, qsizetype high) const
{
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        const int order = compareKey(key, keyText(middle));
        if (order == 0)
            return {middle, true};
        if (order > 0)
            low = middle + 1;
        else
            high = middle;
    }
    return {low, false};
}

std::pair<qsizetype, bool> IndentedJson::findFrom(const QString& key, qsizetype from) const
{
    // Near `from` first, each look twice as far as the last: the keys of a
    // change come in order, and the members between two of them are the
    // next to be copied.
    qsizetype low = from;
    qsizetype next = from;
    for (qsizetype stride = 1; next < size(); stride *= 2) {
        const int order = compareKey(key, keyText(next));
        if (order == 0)
            return {next, true};
        if (order < 0)
            break;
        low = next + 1;
        next = low + stride;
    }
    return find(key, low, std::min(next, size()));
}

bool IndentedJson::contains(const QString& key) const { return find(key, 0, size()).second; }

QJsonValue IndentedJson::value(const QString& key) const
{
    const auto [index, found] = find(key, 0, size());
    return found ? valueAt(index) : QJsonValue(QJsonValue::Undefined);
}

QStringList IndentedJson::keys() const
{
    QStringList keys;
    keys.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        keys.append(keyAt(i));
    return keys;
}

void IndentedJson::appendMembers(const IndentedJson& source, qsizetype first, qsizetype last)
{
    if (first >= last)
        return;
    if (!m_starts.empty())
        m_text.append(kSeparator);
    // One copy of the run, its starts moved by where it lands.
    const qsizetype shift = m_text.size() - source.m_starts[first];
    m_text.append(QByteArrayView(source.m_text).sliced(source.m_starts[first], source.memberEnd(last - 1) - source.m_starts[first]));
    for (qsizetype i = first; i < last; ++i)
        m_starts.push_back(source.m_starts[i] + shift);
}

void IndentedJson::appendMember(QByteArrayView member)
{
    if (!m_starts.empty())
        m_text.append(kSeparator);
    m_starts.push_back(m_text.size());
    m_text.append(member);
}

void IndentedJson::close()
{
    m_text.append(m_starts.empty() ? kEmpty.sliced(kOpening.size()) : kClosing);
}

std::optional<IndentedJson> IndentedJson::changedBy(const Changes& changes) const
{
    Q_ASSERT(m_layoutSettled); // else members another writer spaced otherwise would be copied
    // The members set, written first: their size is known before the copy.
    std::vector<QByteArray> written;
    written.reserve(changes.size());
    qsizetype grown = 0;
    for (const auto& [key, value] : changes) {
        written.push_back(value ? memberText(key, *value) : QByteArray());
        grown += written.back().size() + kSeparator.size();
    }
    IndentedJson next;
    next.m_text.clear();
    next.m_text.reserve(m_text.size() + grown);
    next.m_text.append(kOpening);
    next.m_starts.reserve(m_starts.size() + changes.size());
    bool changed = false;
    qsizetype copied = 0; // the members before it are in the next text
    auto text = written.cbegin();
    for (const auto& [key, value] : changes) {
        const auto [index, found] = findFrom(key, copied);
        next.appendMembers(*this, copied, index);
        copied = found ? index + 1 : index;
        if (value) {
            changed = changed || !found || member(index) != QByteArrayView(*text);
            next.appendMember(*text);
        } else {
            changed = changed || found;
        }
        ++text;
    }
    if (!changed)
        return std::nullopt;
    next.appendMembers(*this, copied, size());
    next.close();
    return next;
}

} // namespace yorv::plugins
