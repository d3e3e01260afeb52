#include "config/ModuleConfig.h"

#include "protocol/Command.h"
#include "protocol/Commander.h"
#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"

#include <cmath>

namespace
{

// Columns of GridView3; row k is analog channel k.
constexpr int LowColumn = 1;
constexpr int HighColumn = 2;
constexpr int UnitColumn = 3;
constexpr int AnalogPeriodColumn = 4;
// Column of GridView4; row j is channel 4 + j.
constexpr int OtherPeriodColumn = 1;

constexpr int UnitLength = 8;
constexpr qint32 MaxPeriod = 65535;

// RelayState[m][0] is C1 (channel 6), [m][1] is C2 (channel 7).
constexpr int RelayChannel[2] = {6, 7};

QString number(qint64 value)
{
    return QString::number(value);
}

GridColumn textColumn(const QString& header, int width, bool editable)
{
    GridColumn c;
    c.header = header;
    c.kind = GridColumn::Text;
    c.width = width;
    c.editable = editable;
    return c;
}

// A maximum of 0 is no upper limit. Every number column of the page is editable.
GridColumn numberColumn(const QString& header, int width, double minimum, double maximum,
                        const QString& mask)
{
    GridColumn c;
    c.header = header;
    c.kind = GridColumn::Number;
    c.width = width;
    c.editable = true;
    c.minimum = minimum;
    c.maximum = maximum;
    c.mask = mask;
    return c;
}

} // namespace

qint32 PeriodOfCell(double cell)
{
    if (std::isnan(cell) || cell <= 0)
        return 0;
    if (cell >= MaxPeriod)
        return MaxPeriod;
    double whole = std::round(cell);
    if (cell - std::floor(cell) == 0.5)
        whole = 2 * std::round(cell / 2);
    return qint32(whole);
}

QString UnitOfCell(const QString& cell)
{
    return FromCp1250(ToCp1250(cell));
}

QString UnitField(const QString& unit)
{
    return (unit + QString(UnitLength, u' ')).left(UnitLength);
}

ModuleConfig::ModuleConfig(Commander& link, SystemModel& model, GridModel& grid3, GridModel& grid4,
                           RelayButtons& relays, std::function<int()> selectedItem,
                           std::function<int()> itemCount)
    : link_(link), model_(model), grid3_(grid3), grid4_(grid4), relays_(relays),
      selectedItem_(std::move(selectedItem)), itemCount_(std::move(itemCount))
{
}

QList<GridColumn> ModuleConfig::Grid3Columns()
{
    const QString threshold = QStringLiteral("0.000");
    return {
        textColumn(QStringLiteral("Kanał"), 45, false),
        numberColumn(QStringLiteral("Dolny próg (4mA)"), 108, -10000, 10000, threshold),
        numberColumn(QStringLiteral("Górny próg (20mA)"), 108, 0, 0, threshold),
        textColumn(QStringLiteral("Jednostka"), 70, true),
        numberColumn(QStringLiteral("Pomiar co [sek]"), 95, 0, 0, QString()),
    };
}

QList<GridColumn> ModuleConfig::Grid4Columns()
{
    return {
        textColumn(QStringLiteral("Kanał"), 47, false),
        numberColumn(QStringLiteral("Pomiar co [sek]"), 110, 0, 0, QString()),
    };
}

std::optional<int> ModuleConfig::SelectedModule() const
{
    const int item = selectedItem_();
    if (item < 0 || item >= itemCount_() || item >= ModuleCount)
        return std::nullopt;
    const qint32 m = model_.ModuleOfListItem[item];
    if (!IsModule(m))
        return std::nullopt;
    return m;
}

// The list cannot empty itself while a handler runs (nothing else runs between
// its exchanges); should it ever, the handler ends rather than use a module
// number of no item.
int ModuleConfig::module() const
{
    const std::optional<int> m = SelectedModule();
    if (!m)
        throw Error(QStringLiteral("Nie wybrano modułu"));
    return *m;
}

void ModuleConfig::ShowModuleSettings()
{
    const std::optional<int> m = SelectedModule();
    if (!m)
        return;
    showChannels(*m);
    showRelays(*m);
}

void ModuleConfig::ComboBox1Change()
{
    ShowModuleSettings();
}

void ModuleConfig::ShowRelayButtons()
{
    if (const std::optional<int> m = SelectedModule())
        showRelays(*m);
}

void ModuleConfig::showChannels(int m)
{
    for (int k = 0; k < AnalogCount; ++k) {
        grid3_.SetNumber(LowColumn, k, model_.LowThreshold[m][k]);
        grid3_.SetNumber(HighColumn, k, model_.HighThreshold[m][k]);
        grid3_.SetText(UnitColumn, k, model_.ChannelUnit[m][k]);
        grid3_.SetNumber(AnalogPeriodColumn, k, model_.MeasureInterval[m][k]);
    }
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        grid4_.SetNumber(OtherPeriodColumn, j, model_.MeasureInterval[m][AnalogCount + j]);
}

// Any state other than 1 shows as off. A button that changes runs its handler,
// which sets the relay to the state shown: C1 first, then C2.
void ModuleConfig::showRelays(int m)
{
    relays_.Check(model_.RelayState[m][0] == 1 ? RelayButtons::C1On : RelayButtons::C1Off);
    relays_.Check(model_.RelayState[m][1] == 1 ? RelayButtons::C2On : RelayButtons::C2Off);
}

void ModuleConfig::Button1Click()
{
    if (!SelectedModule())
        return;
    for (int k = 0; k < AnalogCount; ++k)
        sendAnalogChannel(k);
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        sendPeriod(AnalogCount + j, grid4_.Number(OtherPeriodColumn, j));
}

// A threshold reaches the model only once its command has gone through; the
// unit and the period are written before theirs. The model keeps the cell's
// full value, whatever the command carries.
void ModuleConfig::sendAnalogChannel(int k)
{
    const double low = grid3_.Number(LowColumn, k);
    link_.SendCommand(Command(QStringLiteral("TP"), {number(module()), number(k),
                                                     QStringLiteral("0"), ThresholdText(low)}));
    model_.LowThreshold[module()][k] = low;

    const double high = grid3_.Number(HighColumn, k);
    link_.SendCommand(Command(QStringLiteral("TP"), {number(module()), number(k),
                                                     QStringLiteral("1"), ThresholdText(high)}));
    model_.HighThreshold[module()][k] = high;

    const QString unit = UnitOfCell(grid3_.Text(UnitColumn, k));
    model_.ChannelUnit[module()][k] = unit;
    link_.SendCommand(
        Command(QStringLiteral("TJ"), {number(module()), number(k), UnitField(unit)}));

    sendPeriod(k, grid3_.Number(AnalogPeriodColumn, k));
}

void ModuleConfig::sendPeriod(int k, double cell)
{
    const qint32 period = PeriodOfCell(cell);
    model_.MeasureInterval[module()][k] = period;
    link_.SendCommand(Command(QStringLiteral("TA"), {number(module()), number(k), number(period)}));
}

void ModuleConfig::RadioButtonClick(int button)
{
    if (button < RelayButtons::C1On || button > RelayButtons::C2Off)
        return;
    if (!link_.Connected() || !SelectedModule())
        return;
    const int relay = button / 2;
    const quint8 state = button % 2 == 0 ? 1 : 0;
    link_.SendCommand(Command(QStringLiteral("QS"),
                              {number(module()), number(RelayChannel[relay]), number(state)}));
    model_.RelayState[module()][relay] = state;
}
