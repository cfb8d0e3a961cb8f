#pragma once

#include <QString>

// Cutting text to a length counted in UTF-16 code units, as the store's
// length limits count, without splitting a character in two.
class TextLimits {
public:
    TextLimits() = delete;

    static constexpr int kUserNameMax = 30;
    static constexpr int kDisplayNameMax = 50;
    static constexpr int kChatPreviewMax = 200;
    static constexpr int kReplyPreviewMax = 100;

    // At most maxUnits code units; a surrogate pair at the cut goes whole.
    static QString cut(const QString& text, int maxUnits);
    // The text, or its first maxUnits code units followed by "..." when longer.
    static QString ellipsize(const QString& text, int maxUnits);
};
