#pragma once

#include "model/GridModel.h"
#include "model/SystemModel.h"

#include <QList>
#include <array>
#include <functional>
#include <optional>

class Commander;

// The four relay radio buttons as buttons 0..3: C1 on, C1 off,
// C2 on, C2 off. Each pair is exclusive within its own group box.
class RelayButtons
{
public:
    enum Button { C1On = 0, C1Off = 1, C2On = 2, C2Off = 3 };

    virtual ~RelayButtons() = default;
    virtual bool IsChecked(int button) const = 0;
    // Checks a button by program to show a state: the other button of its
    // pair becomes unchecked, and nothing is sent. Only the operator's own
    // click switches a relay (ModuleConfig::SwitchRelay).
    virtual void Show(int button) = 0;
};

// The columns of the analog channels' grid (row k is analog channel k) and of
// the contacts and relays grid (row j is channel 4 + j).
enum AnalogGridColumn {
    AnalogChannelColumn = 0,
    LowColumn,
    HighColumn,
    UnitColumn,
    AnalogPeriodColumn
};
enum ContactGridColumn { ContactChannelColumn = 0, OtherPeriodColumn };

// What the send of one analog channel carries, read from its grid row: the
// two thresholds as the cells hold them, the unit as the module stores it
// (the code page's characters, before it is cut or filled), and the period.
struct AnalogChannelSettings {
    double low = 0;
    double high = 0;
    QString unit;
    qint32 period = 0;
};

// The 20 settings of one send, read from both grids at once.
struct ModuleSettings {
    std::array<AnalogChannelSettings, AnalogCount> analog;
    std::array<qint32, ChannelCount - AnalogCount> otherPeriods{};
};

// The page "Konfiguracja": the settings of the module selected in the module
// list (the analog channels' grid, the contacts and relays grid and the relay
// buttons), sending them back and
// switching the relays. The page keeps nothing of its own: the data is the
// system model.
//
// An empty module list (before the first discovery, or after one that failed
// before filling it) gives no module: the display and the send then do
// nothing, and the relay handlers send nothing, so no module number is ever
// taken that no list item gives.
class ModuleConfig
{
public:
    // selectedItem gives the index of the module list's selected item (-1 for
    // none), itemCount the number of its items.
    ModuleConfig(Commander& link, SystemModel& model, GridModel& analogGrid, GridModel& contactGrid,
                 RelayButtons& relays, std::function<int()> selectedItem,
                 std::function<int()> itemCount);

    // Analog channels A1..A4: label, low and high threshold, unit, period.
    static QList<GridColumn> AnalogColumns();
    // Channels B1, B2, C1, C2: label, period.
    static QList<GridColumn> ContactColumns();

    // The module of the selected list item; none while the list gives none.
    std::optional<int> SelectedModule() const;

    // Fills both grids from the model and shows the relay states; sends nothing.
    void ShowModuleSettings();
    // The user's selection in the module list.
    void ShowSelectedModule();
    // The relay states alone, for entering the page; sends nothing.
    void ShowRelayButtons();
    // Sends the 20 channel settings of the grids; the model takes each one as
    // sent once its exchange has gone through. A unit that cannot go out as a
    // field is refused before anything is sent.
    void SendChannelSettings();
    // The operator's click on a relay button that was not checked (0..3 as
    // RelayButtons): switches the relay while connected.
    void SwitchRelay(int button);

    ModuleSettings ReadGrids() const;

private:
    int module() const;
    void showChannels(int m);
    void showRelays(int m);
    void sendAnalogChannel(int k, const AnalogChannelSettings& settings);
    void sendPeriod(int k, qint32 period);

    Commander& link_;
    SystemModel& model_;
    GridModel& analogGrid_;
    GridModel& contactGrid_;
    RelayButtons& relays_;
    std::function<int()> selectedItem_;
    std::function<int()> itemCount_;
};

// The period a cell sends: rounded to the nearest whole number, halves to the
// even neighbour (2.5 gives 2, 3.5 gives 4), and kept within 0..65535, the
// range the "TA" command carries. A cell too large for a 32-bit number gives
// 65535, a negative one 0.
qint32 PeriodOfCell(double cell);

// The unit as the module stores it: 8-bit characters of the code page, so a
// character the code page cannot hold becomes "?".
QString UnitOfCell(const QString& cell);
