/*
 * Starts the operator's window, or answers --help and --version on the console and exits. The
 * command line is looked at first, since those answers must work without a display. Only when it
 * holds neither option does main create the QApplication, set its name, texts and font, and then
 * build the form that takes them over.
 */
#include "app/MainFrm.h"
#include "settings/NetSettings.h"
#include "ui/Prompter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <cstdio>
#include <cstring>

namespace
{

const char* const Usage =
    "Usage: telvaro [--help | --version]\n"
    "\n"
    "The operator's client of the measuring system: finds the modules behind the\n"
    "MASTER (reached over TCP), shows their live values, downloads the stored\n"
    "measurement records and edits the channel settings.\n"
    "\n"
    "  --help     Print this text and exit.\n"
    "  --version  Print the program's version and the Qt version, and exit.\n"
    "\n"
    "The MASTER's address and port are in Telvaro.ini. An installed program\n"
    "(under /usr or /opt, or in an installation's bin folder) keeps it in the\n"
    "user's config folder (~/.config/Telvaro/), which the file beside the\n"
    "executable, if any, fills until the first save, and never writes beside\n"
    "itself; a copy run from elsewhere (the build tree) keeps it beside the\n"
    "executable wherever that can be written.\n";

// The settings files of this very copy, as its start would find them;
// creates nothing.
QByteArray SettingsOfThisCopy(int& argc, char* argv[])
{
    // applicationDirPath needs an application object, and this one needs no display. It is gone
    // when the function returns, before main could make its QApplication. It keeps a reference to
    // argc, which is why argc is passed by reference all the way from main.
    const QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Telvaro"));
    const SettingsFiles files =
        SettingsLocation(SettingsPath(), UserSettingsPath(),
                         InstalledProgramFolder(QCoreApplication::applicationDirPath()));
    // Both paths go in with one call of arg, so a "%2" inside the first path is not taken for a
    // place to fill.
    return QStringLiteral("\nThis copy reads %1\nand saves to %2\n")
        .arg(files.read, files.write)
        .toLocal8Bit();
}

// Answered before QApplication is made, which needs a display.
bool AnsweredOnTheCommandLine(int& argc, char* argv[], int& exitCode)
{
    // Exactly one argument is considered: "telvaro --help x" has an argc of 3 and opens the
    // window, as does an unknown option.
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("telvaro %s (Qt %s)\n", TELVARO_VERSION, qVersion());
    } else if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(Usage, stdout);
        std::fputs(SettingsOfThisCopy(argc, argv).constData(), stdout);
    } else {
        return false;
    }
    // Output is buffered, so a failed write, as to a full disk, may show only at the flush; the
    // exit code then is 1.
    exitCode = std::fflush(stdout) == 0 ? 0 : 1;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (int exitCode = 0; AnsweredOnTheCommandLine(argc, argv, exitCode))
        return exitCode;
    SetUpMemoryForRecords();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvaro"));
    QApplication::setApplicationVersion(QStringLiteral(TELVARO_VERSION));
    ui::LoadPolishQtTexts();
    // The windows are laid out in pixels for an 11-pixel sans serif font; the
    // families after the first are its nearest stand-ins where it is missing.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("DejaVu Sans")});
    // A size in pixels, unlike one in points, does not grow with the screen's resolution setting
    // and so keeps to the pixel layout.
    font.setPixelSize(11);
    QApplication::setFont(font);
    TMainForm form;
    form.show();
    return app.exec();
}
