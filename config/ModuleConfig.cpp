#include "config/ModuleConfig.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"

#include <cmath>

namespace
{

constexpr qint32 MaxPeriod = 65535;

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

ModuleConfig::ModuleConfig(Commander& link, SystemModel& model, GridModel& analogGrid,
                           GridModel& contactGrid, RelayButtons& relays,
                           std::function<int()> selectedItem, std::function<int()> itemCount)
    : link_(link), model_(model), analogGrid_(analogGrid), contactGrid_(contactGrid),
      relays_(relays), selectedItem_(std::move(selectedItem)), itemCount_(std::move(itemCount))
{
}

QList<GridColumn> ModuleConfig::AnalogColumns()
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

QList<GridColumn> ModuleConfig::ContactColumns()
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
    const qint32 m = model_.ModuleOfListItem[size_t(item)];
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

void ModuleConfig::ShowSelectedModule()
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
    const size_t i = size_t(m);
    for (int k = 0; k < AnalogCount; ++k) {
        const size_t c = size_t(k);
        analogGrid_.SetNumber(LowColumn, k, model_.LowThreshold[i][c]);
        analogGrid_.SetNumber(HighColumn, k, model_.HighThreshold[i][c]);
        analogGrid_.SetText(UnitColumn, k, model_.ChannelUnit[i][c]);
        analogGrid_.SetNumber(AnalogPeriodColumn, k, model_.MeasureInterval[i][c]);
    }
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        contactGrid_.SetNumber(OtherPeriodColumn, j,
                               model_.MeasureInterval[i][size_t(AnalogCount) + size_t(j)]);
}

// Any state other than 1 shows as off. Showing a state never switches a relay:
// the model may be stale, and only the operator decides what a relay does.
void ModuleConfig::showRelays(int m)
{
    const auto& state = model_.RelayState[size_t(m)];
    relays_.Show(state[0] == 1 ? RelayButtons::C1On : RelayButtons::C1Off);
    relays_.Show(state[1] == 1 ? RelayButtons::C2On : RelayButtons::C2Off);
}

ModuleSettings ModuleConfig::ReadGrids() const
{
    ModuleSettings settings;
    for (int k = 0; k < AnalogCount; ++k) {
        AnalogChannelSettings& a = settings.analog[size_t(k)];
        a.low = analogGrid_.Number(LowColumn, k);
        a.high = analogGrid_.Number(HighColumn, k);
        a.unit = UnitOfCell(analogGrid_.Text(UnitColumn, k));
        a.period = PeriodOfCell(analogGrid_.Number(AnalogPeriodColumn, k));
    }
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        settings.otherPeriods[size_t(j)] = PeriodOfCell(contactGrid_.Number(OtherPeriodColumn, j));
    return settings;
}

void ModuleConfig::SendChannelSettings()
{
    if (!SelectedModule())
        return;
    const ModuleSettings settings = ReadGrids();
    // A "." or a control character would shift or split the fields of "TJ"
    // (the module would store another unit, or take the rest as a command):
    // refused before the first command of the send goes out.
    for (int k = 0; k < AnalogCount; ++k) {
        if (const auto c = ForbiddenFieldChar(UnitField(settings.analog[size_t(k)].unit)))
            throw Error(QStringLiteral("Jednostka kanału %1 zawiera niedozwolony znak %2")
                            .arg(ChannelNames[size_t(k)], DescribeFieldChar(*c)));
    }
    for (int k = 0; k < AnalogCount; ++k)
        sendAnalogChannel(k, settings.analog[size_t(k)]);
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        sendPeriod(AnalogCount + j, settings.otherPeriods[size_t(j)]);
}

// Each setting reaches the model once its command has gone through, and as
// the module keeps it: the threshold as "TP" wrote it, the unit cut or filled
// to its field, so that the page never shows what the module does not hold.
void ModuleConfig::sendAnalogChannel(int k, const AnalogChannelSettings& settings)
{
    const size_t c = size_t(k);
    link_.SendCommand(Cmd::SetThreshold(module(), k, ThresholdEnd::At4mA, settings.low));
    model_.LowThreshold[size_t(module())][c] = ThresholdAsSent(settings.low);

    link_.SendCommand(Cmd::SetThreshold(module(), k, ThresholdEnd::At20mA, settings.high));
    model_.HighThreshold[size_t(module())][c] = ThresholdAsSent(settings.high);

    link_.SendCommand(Cmd::SetUnit(module(), k, settings.unit));
    model_.ChannelUnit[size_t(module())][c] = UnitField(settings.unit);

    sendPeriod(k, settings.period);
}

void ModuleConfig::sendPeriod(int k, qint32 period)
{
    link_.SendCommand(Cmd::SetPeriod(module(), k, period));
    model_.MeasureInterval[size_t(module())][size_t(k)] = period;
}

void ModuleConfig::SwitchRelay(int button)
{
    if (button < RelayButtons::C1On || button > RelayButtons::C2Off)
        return;
    if (!link_.Connected() || !SelectedModule())
        return;
    const Relay relay = button / 2 == 0 ? Relay::C1 : Relay::C2;
    const bool on = button % 2 == 0;
    link_.SendCommand(Cmd::SwitchRelay(module(), relay, on));
    model_.RelayState[size_t(module())][size_t(relay)] = on ? 1 : 0;
}
