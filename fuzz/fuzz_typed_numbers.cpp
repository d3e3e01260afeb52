// The numbers an operator types: into the number cells of the settings grids
// (through the grid's spin editor, in the locale of the desktop) and into the
// refresh period editors. Checked: a cell opened and closed without a change
// keeps its number bit for bit; a typed number lands within the column's
// limits, finite, as the editor reads it; the text the editor shows for a cell
// is one it accepts; the period sent is the cell's, rounded half to even and
// held within 0..65535; the threshold text sent reads back as the cell's
// number to its six digits; a period editor holds digits only and a value
// within its limits, stepping included.
//
// Input: a byte of options (locale, column, the period editor's limit), eight
// bytes of the number the cell holds before, then the typed text (UTF-8).

#include "FuzzCheck.h"
#include "config/ModuleConfig.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/GridModel.h"
#include "ui/CellEditor.h"
#include "ui/PeriodEditor.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QStyleOptionViewItem>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{

// The desktops an operator of the system may have: a decimal comma or point,
// groups by a point, a blank, an apostrophe, and a minus sign of its own.
const char* const Locales[] = {"C", "pl_PL", "de_DE", "en_US", "fr_FR", "de_CH", "sv_SE", "cs_CZ"};

bool Same(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Types `text` over the whole editor text as a paste does: the editor's own
// validator decides what stays.
void Type(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    edit->insert(text);
}

void CheckCell(int column, const QLocale& locale, double before, const QString& typed)
{
    GridModel grid(ModuleConfig::AnalogColumns());
    grid.AppendRows(1);
    grid.SetNumber(column, 0, before);
    const GridColumn& c = grid.Column(column);
    const double top = c.maximum == 0 ? std::numeric_limits<double>::max() : c.maximum;
    const QModelIndex index = grid.index(0, column);
    QWidget parent;
    parent.setLocale(locale);
    CellEditorDelegate delegate;
    QWidget* editor = delegate.createEditor(&parent, QStyleOptionViewItem(), index);
    auto* spin = qobject_cast<QDoubleSpinBox*>(editor);
    CHECK(spin != nullptr, "a number cell without its spin editor");
    QLineEdit* edit = spin->findChild<QLineEdit*>();

    // Opened and closed again unchanged.
    delegate.setEditorData(editor, index);
    const QString shown = edit->text();
    delegate.setModelData(editor, &grid, index);
    CHECK(Same(grid.Number(column, 0), before),
          "a cell opened and closed unchanged changed its number",
          QStringLiteral("%1 became %2")
              .arg(before, 0, 'g', 17)
              .arg(grid.Number(column, 0), 0, 'g', 17));
    QString probe = shown;
    int pos = 0;
    CHECK(spin->validate(probe, pos) == QValidator::Acceptable,
          "the editor shows a text it does not accept", Shown(shown));

    // Typed.
    delegate.setEditorData(editor, index);
    Type(edit, typed);
    delegate.setModelData(editor, &grid, index);
    const double v = grid.Number(column, 0);
    CHECK(std::isfinite(v), "a typed number is not finite", Shown(typed));
    CHECK((v >= c.minimum && v <= top) || Same(v, before), "a typed number beyond the column",
          QStringLiteral("%1 from '%2'").arg(v, 0, 'g', 17).arg(Shown(typed)));
    QString text = edit->text();
    pos = 0;
    if (spin->validate(text, pos) == QValidator::Acceptable && !Same(v, before)) {
        const double read = spin->valueFromText(edit->text());
        CHECK(std::fabs(v - read) <= std::fabs(read) * 1e-15 + 1e-15,
              "the cell holds another number than the editor read",
              QStringLiteral("%1 from '%2'").arg(v, 0, 'g', 17).arg(Shown(edit->text())));
    }
    delete editor;

    if (column == AnalogPeriodColumn) {
        const qint32 period = PeriodOfCell(v);
        const double whole = std::nearbyint(v); // halves to even
        const qint32 expected = whole <= 0 ? 0 : whole >= 65535 ? 65535 : qint32(whole);
        CHECK(period == expected, "another period for a cell",
              QStringLiteral("%1 gives %2").arg(v, 0, 'g', 17).arg(period));
        return;
    }
    // The threshold text as "TP" sends it, read back as discovery reads it.
    const QString sent = ThresholdText(v);
    // The longest is "-1.23457E-100".
    CHECK(!sent.isEmpty() && sent.size() <= 13, "a threshold text of another size", sent);
    double back = 0;
    try {
        back = StrToFloat(sent);
    } catch (const Error& e) {
        // Six digits rounded up past the largest double: the text is right,
        // no double holds it.
        CHECK(std::fabs(v) > 1.797685e308, "a threshold text that does not read back", e.message());
        return;
    }
    CHECK(std::fabs(back - v) <= std::fabs(v) * 5.0000001e-6, "a threshold text far from its cell",
          QStringLiteral("%1 sent as %2").arg(v, 0, 'g', 17).arg(sent));
}

void CheckPeriodEditor(qint64 maximum, const QString& typed, int steps)
{
    ui::PeriodEditor spin;
    spin.SetMaximum(maximum);
    QLineEdit* edit = spin.findChild<QLineEdit*>();
    Type(edit, typed);
    const QString text = spin.Text();
    for (QChar ch : text)
        CHECK(ch >= u'0' && ch <= u'9', "a period editor holds more than digits", Shown(text));
    const qint64 v = spin.Value();
    CHECK(v >= 0 && (maximum == 0 || v <= maximum), "a period beyond its editor's limits",
          QStringLiteral("%1 from '%2'").arg(v).arg(Shown(text)));
    // The digits' value, saturated at the type's bound, then at the limit.
    QString digits = text;
    while (digits.size() > 1 && digits.startsWith(u'0'))
        digits.remove(0, 1);
    bool ok = false;
    qint64 expected = digits.isEmpty() ? 0 : digits.toLongLong(&ok);
    if (!digits.isEmpty() && !ok)
        expected = std::numeric_limits<qint64>::max();
    if (maximum > 0 && expected > maximum)
        expected = maximum;
    CHECK(v == expected, "a period editor reads another value",
          QStringLiteral("%1 from '%2'").arg(v).arg(Shown(text)));
    spin.stepBy(steps);
    const qint64 stepped = spin.Value();
    qint64 want = 0;
    if (__builtin_add_overflow(v, qint64(steps), &want))
        want = steps > 0 ? std::numeric_limits<qint64>::max() : 0;
    want = std::max<qint64>(want, 0);
    if (maximum > 0)
        want = std::min(want, maximum);
    CHECK(stepped == want, "a step went elsewhere",
          QStringLiteral("%1 by %2 gave %3").arg(v).arg(steps).arg(stepped));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_typed_numbers";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const quint8 options = data[0];
    double before = 0;
    std::memcpy(&before, data + 1, sizeof before);
    if (!std::isfinite(before))
        before = 0;
    const QString typed =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 9), qsizetype(size - 9));
    const QLocale locale(QString::fromLatin1(Locales[options % 8]));
    const int columns[] = {LowColumn, HighColumn, AnalogPeriodColumn, HighColumn};
    CheckCell(columns[(options >> 3) % 4], locale, before, typed);
    const qint64 maxima[] = {0, 120, 1, std::numeric_limits<qint64>::max()};
    CheckPeriodEditor(maxima[(options >> 5) % 4], typed, int(qint8(data[1])));
    return 0;
}
