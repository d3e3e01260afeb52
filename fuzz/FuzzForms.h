#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// The reply forms matched without a regular expression, for checking the
// parsers that use one. A form is a list of parts: a literal text, or "#" for a
// group of decimal digits (\d+). In every form of the protocol a group is
// followed by a literal that starts with no digit, or ends the form, so taking
// all the digits there are is the one way a group can match.
inline std::optional<QStringList> MatchAt(QStringView text, qsizetype at, const QStringList& form)
{
    QStringList groups;
    for (const QString& part : form) {
        if (part == u"#") {
            const qsizetype first = at;
            while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
                ++at;
            if (at == first)
                return std::nullopt;
            groups.append(text.sliced(first, at - first).toString());
        } else {
            if (!text.sliced(at).startsWith(part))
                return std::nullopt;
            at += part.size();
        }
    }
    return groups;
}

// Anchored at the start ("^..."), or searched for from the left.
inline std::optional<QStringList> MatchForm(QStringView text, const QStringList& form,
                                            bool anchored)
{
    for (qsizetype at = 0; at <= text.size(); ++at) {
        if (auto groups = MatchAt(text, at, form))
            return groups;
        if (anchored)
            break;
    }
    return std::nullopt;
}
