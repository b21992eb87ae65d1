#pragma once

// The whole program in a test or benchmark process, built by the program's own composition root,
// and the ways a user reaches its windows.

#include "program.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class MainWindow;
class QAction;
class QDialog;

namespace korvane::test {

/// A widget of the program by its object name, wherever it is (a page out of the window too).
template <class T> T* anyWidget(const char* name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == QLatin1String(name))
            if (auto* found = qobject_cast<T*>(widget))
                return found;
    return nullptr;
}

/// Runs the action once the widget is the active modal window (the code that opened it waits in
/// it meanwhile).
void whenModal(QWidget* modal, std::function<void()> action);

/// The program's objects as the entry builds them (see Program). Needs the application object and
/// the program's resources.
class WholeProgram
{
public:
    explicit WholeProgram(const ConnectionChain::Timing& timing = ConnectionChain::Timing());
    WholeProgram(const WholeProgram&) = delete;
    WholeProgram& operator=(const WholeProgram&) = delete;

    /// The start-up as the entry runs it (elevated as this process is); records the pages shown
    /// on the way in pages. False when the program would end at once.
    bool start();

    MainWindow* window();
    /// A widget of the main window by its object name.
    template <class T> T* find(const char* name);
    /// The object name of the page the window shows; empty before the first page.
    QString page();
    /// The tray menu's entry of the translation key, as the menu shows it when opened.
    QAction* trayEntry(const char* key);
    QDialog* settingsDialog();

private:
    Program program;

public:
    ServerApi& api;
    VpnManager& vpn;
    ForcedExit& forcedExit;
    LanguageMaster& languages;
    QStringList pages;

private:
    QWidget* windowChild(const char* name);
    void recordPage();
};

template <class T> T* WholeProgram::find(const char* name)
{
    return qobject_cast<T*>(windowChild(name));
}

} // namespace korvane::test
