#pragma once

class CommandLog;
class GridModel;
class LogView;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QMainWindow;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableView;
class QWidget;
class RecordList;
namespace ui
{
class SpinEditor;
}

// The pages of PageControl2, in their order.
enum Page { Pomiary = 0, Podglad = 1, Konfiguracja = 2, Polecenia = 3 };

// The controls of the main window under the names the operators'
// documentation gives them; the window owns them.
struct MainWindowControls {
    QPushButton* btnConnect = nullptr;
    QLabel* Label5 = nullptr;
    QTabWidget* PageControl2 = nullptr;
    QWidget* TabSheet5 = nullptr; // "Pomiary"
    QWidget* TabSheet6 = nullptr; // "Podgląd czujników"
    QWidget* TabSheet7 = nullptr; // "Konfiguracja"
    QWidget* TabSheet1 = nullptr; // "Polecenia"
    QTableView* GridView1 = nullptr;
    QTableView* GridView2 = nullptr;
    QTableView* GridView3 = nullptr;
    QTableView* GridView4 = nullptr;
    ui::SpinEditor* SpinEditor1 = nullptr;
    ui::SpinEditor* SpinEditor2 = nullptr;
    LogView* Memo = nullptr;
    QCheckBox* FollowLog = nullptr; // "Śledź nowe", below the log
    QComboBox* ComboBox1 = nullptr;
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QRadioButton* RadioButton3 = nullptr;
    QRadioButton* RadioButton4 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button5 = nullptr;
    QAction* CopyRecords = nullptr; // "Kopiuj" of the record list (Ctrl+C, its context menu)
    QAction* Zapiszdane1 = nullptr;
    QAction* Zakocz1 = nullptr;
    QAction* Ustawieniasieciowe1 = nullptr;
    QAction* Zegaridata1 = nullptr;
    QAction* Oprogramie1 = nullptr;
    QAction* Eksportarchiwum1 = nullptr;  // "Plik / Eksport archiwum..."
    QAction* Archiwumpomiarow1 = nullptr; // "Ustawienia / Archiwum pomiarów..."
    QAction* AutoReconnect = nullptr;     // "Ustawienia / Łącz ponownie automatycznie"
    // The status bar's note that the archive is behind, hidden while it is not.
    QLabel* ArchiveState = nullptr;
    // "Szczegóły...": opens the archive's notice again, shown with its fault.
    QPushButton* ArchiveDetails = nullptr;
    // The status bar: what a wait for the MASTER awaits, and its end.
    QLabel* StatusText = nullptr;
    QPushButton* btnAbort = nullptr; // "Przerwij"
};

// The models the window's views show.
struct MainWindowModels {
    GridModel& grid1;
    GridModel& grid3;
    GridModel& grid4;
    RecordList& records;
    CommandLog& log;
};

// Lays the window out to the pixel: a client area of 571 x 456 below the menu
// bar at the default (and smallest) size, the four pages with "Konfiguracja"
// shown, the grids over their models, the menu. In a larger window the pages,
// the record list, the preview and the log grow with it, and what stands
// below them moves down. Connects nothing.
MainWindowControls LayOutMainWindow(QMainWindow& window, const MainWindowModels& models);
