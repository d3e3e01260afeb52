#pragma once

#include "config/ModuleConfig.h"
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/GridModel.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QLabel;
class QListView;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableView;
class QGroupBox;
namespace ui
{
class SpinEditor;
}

// The main window: the connect button and its status text, the four pages,
// the polling timers and the menu. The handlers keep the names the operators'
// documentation uses and hand the work to the layers.
class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The longest refresh period a timer can take (its milliseconds must fit
    // an int); a larger entry runs at this period.
    static constexpr qint64 LongestPeriodSeconds = 2147483;

    QString MasterAddress;
    QString MasterPort;

    SystemModel Model;
    CommandLog Log;
    MasterLink Client{Log};
    RecordList Records;
    GridModel Grid1;
    GridModel Grid3;
    GridModel Grid4;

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
    QListView* Memo = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QRadioButton* RadioButton3 = nullptr;
    QRadioButton* RadioButton4 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button5 = nullptr;
    QTimer Timer1;
    QTimer Timer2;
    QAction* Zapiszdane1 = nullptr;
    QAction* Zakocz1 = nullptr;
    QAction* Ustawieniasieciowe1 = nullptr;
    QAction* Zegaridata1 = nullptr;
    QAction* Oprogramie1 = nullptr;

    void btnConnectClick();
    void SpinEditor1Change();
    void SpinEditor2Change();
    void PageControl2Change(int index);
    void Timer1Timer();
    void Timer2Timer();
    void GridView1DblClick();
    void GridView2HeaderClick(int column);
    void Zapiszdane1Click();
    void Zakocz1Click();
    void Ustawieniasieciowe1Click();
    void Zegaridata1Click();
    void Oprogramie1Click();
    void ComboBox1Change();
    void Button1Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void RadioButton3Click();
    void RadioButton4Click();

private:
    class RadioRelays;

    void FormCreate();
    void buildWindow();
    QWidget* buildConfigPage();
    void buildMenu();
    void connectHandlers();
    void connect(const QString& host, int port);
    void showDisconnected();
    void runDiscovery();
    void relayClick(int button);
    void runPass(const std::function<void()>& pass);

    std::unique_ptr<RadioRelays> relays_;
    std::unique_ptr<RecordDownload> download_;
    std::unique_ptr<Preview> preview_;
    std::unique_ptr<ModuleConfig> config_;
    QString lastSaveName_;
    bool passRunning_ = false;
};
