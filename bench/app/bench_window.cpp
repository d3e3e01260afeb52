// The main window's own path against the simulator, offscreen: how alive the
// window stays while the MASTER is slow, and what discovery costs on a fast
// MASTER. Prints figures, asserts nothing.
//
//   bench_window [waits [delay-ms [rounds]]]   (default 20 4000 5)

#include "support/MainFormAccess.h"
#include "support/ScratchHome.h"
#include "support/ScriptedPrompter.h"
#include "support/SimProcess.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

void WriteSettings(quint16 port)
{
    QFile ini(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ini.write("[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=" +
                  QByteArray::number(port) + "\r\n");
}

// The longest time the user-interface thread went without handling an event
// while the link waited for the MASTER.
class GapMeter : public QObject
{
public:
    explicit GapMeter(const MasterLink& link) : link_(link)
    {
        clock_.start();
        qApp->installEventFilter(this);
    }
    ~GapMeter() override { qApp->removeEventFilter(this); }
    qint64 LongestNs() const { return longest_; }

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        const qint64 now = clock_.nsecsElapsed();
        if (link_.IsWaiting() && last_ >= 0)
            longest_ = std::max(longest_, now - last_);
        last_ = link_.IsWaiting() ? now : -1;
        return false;
    }

private:
    const MasterLink& link_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const ScratchHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int waits = args.size() > 1 ? args[1].toInt() : 20;
    const int delayMs = args.size() > 2 ? args[2].toInt() : 4000;
    const int rounds = args.size() > 3 ? args[3].toInt() : 5;
    ui::ScriptedPrompter prompter;
    prompter.onDialog = [](QDialog& d) { d.reject(); };

    {
        // Discovery of 32 modules, the connect handler as the button runs it.
        SimProcess sim({QStringLiteral("--modules"), QStringLiteral("all")});
        WriteSettings(sim.port());
        TestMainForm form;
        form.window.show();
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer clock;
            clock.start();
            form.connectButton->click();
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            form.connectButton->click();
            app.processEvents();
        }
        std::printf("Discovery of 32 modules (513 exchanges) through the window, %d rounds:\n",
                    rounds);
        std::printf("  median %.1f ms, %.1f us per exchange (compare with the build before the"
                    " link's worker; goal: within 1.05x)\n",
                    Median(times), Median(times) * 1000 / 513);
        if (!prompter.boxes.isEmpty())
            std::printf("  boxes: %s\n", qPrintable(prompter.texts().join(u'|')));
    }
    if (waits > 0) {
        // Each opening of "Zegar i data" waits delay-ms for the clock.
        SimProcess sim({QStringLiteral("--delay-ms"), QString::number(delayMs)});
        WriteSettings(sim.port());
        TestMainForm form;
        form.window.show();
        form.link.SetReadTimeout(delayMs + 2000);
        form.link.Open(QStringLiteral("127.0.0.1"), sim.port());
        // Something to paint now and then, as a live window has.
        QTimer repaint;
        QObject::connect(&repaint, &QTimer::timeout, [&] { form.window.update(); });
        repaint.start(20);
        GapMeter meter(form.link);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < waits; ++i)
            form.clockAction->trigger();
        std::printf("Waits of %d ms for the MASTER, %d of them (%.1f s):\n", delayMs, waits,
                    double(clock.elapsed()) / 1000);
        std::printf("  longest gap between two events of the user-interface thread: %.2f ms"
                    " (goal: at most 50 ms)\n",
                    double(meter.LongestNs()) / 1e6);
        if (!prompter.boxes.isEmpty())
            std::printf("  boxes: %s\n", qPrintable(prompter.texts().join(u'|')));
    }
    QFile::remove(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    return 0;
}
