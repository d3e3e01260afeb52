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
class PeriodEditor;
}

// The window's pages, in their order.
enum Page { Pomiary = 0, Podglad = 1, Konfiguracja = 2, Polecenia = 3 };

// The controls of the main window, named by what they do; the window owns
// them. Each keeps, as its object name, the name the operators' documentation
// gives it (app/README.md, "Controls and their names").
struct MainWindowControls {
    QPushButton* connectButton = nullptr;       // "Połącz"/"Rozłącz" (btnConnect)
    QLabel* connectionStatus = nullptr;         // "Rozłączony..." (Label5)
    QTabWidget* pages = nullptr;                // the four pages (PageControl2)
    QWidget* recordsPage = nullptr;             // "Pomiary" (TabSheet5)
    QWidget* previewPage = nullptr;             // "Podgląd czujników" (TabSheet6)
    QWidget* configPage = nullptr;              // "Konfiguracja" (TabSheet7)
    QWidget* logPage = nullptr;                 // "Polecenia" (TabSheet1)
    QTableView* previewView = nullptr;          // the live preview (GridView1)
    QTableView* recordView = nullptr;           // the record list (GridView2)
    QTableView* analogSettingsView = nullptr;   // the analog inputs' settings (GridView3)
    QTableView* contactSettingsView = nullptr;  // the other channels' settings (GridView4)
    ui::PeriodEditor* downloadPeriod = nullptr; // the download's period [s] (SpinEditor1)
    ui::PeriodEditor* previewPeriod = nullptr;  // the preview's period [s] (SpinEditor2)
    LogView* commandLog = nullptr;              // the command log's view (Memo)
    QCheckBox* FollowLog = nullptr;             // "Śledź nowe", below the log
    QComboBox* moduleList = nullptr;            // the modules found, "Moduł" (ComboBox1)
    QRadioButton* relayC1On = nullptr;          // relay C1 "Włączony" (RadioButton1)
    QRadioButton* relayC1Off = nullptr;         // relay C1 "Wyłączony" (RadioButton2)
    QRadioButton* relayC2On = nullptr;          // relay C2 "Włączony" (RadioButton3)
    QRadioButton* relayC2Off = nullptr;         // relay C2 "Wyłączony" (RadioButton4)
    QPushButton* sendSettingsButton = nullptr;  // sends the shown settings (Button1)
    QPushButton* readMemoryButton = nullptr;    // reads the whole record memory (Button5)
    QAction* CopyRecords = nullptr;       // "Kopiuj" of the record list (Ctrl+C, its context menu)
    QAction* saveRecordsAction = nullptr; // "Zapisz dane..." (Zapiszdane1)
    QAction* quitAction = nullptr;        // "Zakończ" (Zakocz1)
    QAction* networkSettingsAction = nullptr; // "Ustawienia sieciowe..." (Ustawieniasieciowe1)
    QAction* clockAction = nullptr;           // "Zegar i data..." (Zegaridata1)
    QAction* aboutAction = nullptr;           // "O programie..." (Oprogramie1)
    QAction* guideAction = nullptr;           // "Podręcznik", F1 (Podrecznik1)
    QAction* exportArchiveAction = nullptr;   // "Eksport archiwum..." (Eksportarchiwum1)
    QAction* viewArchiveAction = nullptr;     // "Podgląd archiwum..." (Podgladarchiwum1)
    QAction* archiveSettingsAction = nullptr; // "Archiwum pomiarów..." (Archiwumpomiarow1)
    QAction* mqttSettingsAction = nullptr;    // "Publikowanie MQTT..." (PublikowanieMQTT1)
    QAction* AutoReconnect = nullptr;         // "Ustawienia / Łącz ponownie automatycznie"
    QAction* DownloadOnEveryPage = nullptr;   // "Ustawienia / Pobieraj pomiary na każdej stronie"
    // The status bar's note that the download waits for "Pomiary", hidden
    // while it does not.
    QLabel* DownloadPaused = nullptr;
    // The status bar's note that the archive is behind, hidden while it is not.
    QLabel* ArchiveState = nullptr;
    // The status bar's line of the MQTT publisher, hidden while it is off.
    QLabel* MqttState = nullptr;
    // "Szczegóły...": opens the archive's notice again, shown with its fault.
    QPushButton* ArchiveDetails = nullptr;
    // The status bar: what a wait for the MASTER awaits, and its end.
    QLabel* StatusText = nullptr;
    QPushButton* abortButton = nullptr; // "Przerwij" (btnAbort)
};

// The models the window's views show.
struct MainWindowModels {
    GridModel& previewGrid;
    GridModel& analogGrid;
    GridModel& contactGrid;
    RecordList& records;
    CommandLog& log;
};

// Lays the window out to the pixel: a client area of 571 x 456 below the menu
// bar at the default (and smallest) size, the four pages with "Konfiguracja"
// shown, the grids over their models, the menu. In a larger window the pages,
// the record list, the preview and the log grow with it, and what stands
// below them moves down. Connects nothing.
MainWindowControls LayOutMainWindow(QMainWindow& window, const MainWindowModels& models);
