#include "ui/Prompter.h"

#include "model/Error.h"
#include "model/Formatters.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

namespace ui
{

namespace
{

class WindowPrompter final : public Prompter
{
public:
    void Message(QWidget* parent, Icon icon, const QString& caption, const QString& text) override
    {
        const auto kind = icon == Icon::Error     ? QMessageBox::Critical
                          : icon == Icon::Warning ? QMessageBox::Warning
                                                  : QMessageBox::Information;
        QMessageBox box(kind, caption, text, QMessageBox::Ok, parent);
        box.exec();
    }

    bool Ask(QWidget* parent, const QString& caption, const QString& text) override
    {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                        parent);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    int Exec(QDialog& dialog) override { return dialog.exec(); }

    QString SaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& suggested) override
    {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(filter);
        dialog.setDefaultSuffix(defaultSuffix);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!suggested.isEmpty())
            dialog.selectFile(suggested);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().constFirst();
    }
};

WindowPrompter windowPrompter;
Prompter* current = nullptr;

QWidget* mainWindow()
{
    return QApplication::activeWindow();
}

} // namespace

Prompter& prompter()
{
    return current ? *current : windowPrompter;
}

void SetPrompter(Prompter* p)
{
    current = p;
}

namespace
{
bool closing = false;
} // namespace

void SetClosing()
{
    closing = true;
}

bool Closing()
{
    return closing;
}

void ShowError(const QString& message)
{
    if (closing)
        return;
    prompter().Message(mainWindow(), Icon::Error, QStringLiteral("Telvaro"), ErrorBoxText(message));
}

void ShowMessage(Icon icon, const QString& text)
{
    if (closing)
        return;
    prompter().Message(mainWindow(), icon, QStringLiteral("Błąd"), text);
}

void Guarded(const std::function<void()>& body)
{
    try {
        body();
    } catch (const Error& e) {
        ShowError(e.message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
}

bool LoadPolishQtTexts()
{
    static QTranslator texts;
    if (!texts.isEmpty())
        return true;
    if (!texts.load(QLocale(QLocale::Polish), QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&texts);
}

} // namespace ui
