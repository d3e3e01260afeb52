/*
 * Turns an event's kind into the archive's code and the export's word, and a code back into its
 * kind, giving nothing for an unknown code.
 */
#include "alarm/AlarmEvent.h"

namespace
{

// Indexed by the enum's value, so the order must follow AlarmEventKind: KindCode and KindOfCode
// both cast between the two.
constexpr const char16_t* Codes[] = {u"raised", u"cleared", u"acknowledged", u"limits"};

} // namespace

QString KindCode(AlarmEventKind kind)
{
    return QString::fromUtf16(Codes[size_t(kind)]);
}

QString KindText(AlarmEventKind kind)
{
    switch (kind) {
    case AlarmEventKind::Raised:
        return QStringLiteral("wystąpienie");
    case AlarmEventKind::Cleared:
        return QStringLiteral("ustąpienie");
    case AlarmEventKind::Acknowledged:
        return QStringLiteral("potwierdzenie");
    case AlarmEventKind::LimitsChanged:
        break;
    }
    return QStringLiteral("zmiana progów");
}

std::optional<AlarmEventKind> KindOfCode(QStringView code)
{
    for (size_t i = 0; i < std::size(Codes); ++i)
        if (code == QStringView(Codes[i]))
            return AlarmEventKind(i);
    return std::nullopt;
}
