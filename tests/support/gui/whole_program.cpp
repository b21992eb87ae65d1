/*
 * Runs the program that Program builds and reaches it the way a user would. start() runs the
 * program's start-up and records each page the stacked widget turns to. The finders look up
 * widgets by object name, along with tray entries and the settings dialog. whenModal() polls so
 * that a test can act while a modal loop blocks its caller.
 */
#include "whole_program.h"

#include "abstract_content_page.h"
#include "main_window.h"
#include "view_manager.h"
#include "windows_platform.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QStackedWidget>
#include <QTimer>

namespace korvane::test {

void whenModal(QWidget* modal, std::function<void()> action)
{
    // Checks every 10 ms; the parentless timer deletes itself once the action is due.
    auto* poll = new QTimer();
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, modal, action] {
        if (QApplication::activeModalWidget() != modal || !modal->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        action();
    });
    poll->start();
}

WholeProgram::WholeProgram(const ConnectionChain::Timing& timing)
    : program(timing), api(program.api()), vpn(program.vpn()), forcedExit(program.forcedExit()),
      languages(program.languages())
{
    // No first-run marker: a start like every later one.
    vpn.settings().setIsFirstRun(false);
}

bool WholeProgram::start()
{
    // Every page the window turns to, however briefly it stays.
    const QMetaObject::Connection recorder =
        QObject::connect(find<QStackedWidget>("stackedWidget"), &QStackedWidget::currentChanged,
                         [this] { recordPage(); });
    // The recorder catches pages shown only briefly during start-up; after disconnecting it, the
    // final page is recorded once more in case no change signal came for it.
    const bool started = program.start(WindowsPlatform::isRunningAsAdministrator());
    QObject::disconnect(recorder);
    recordPage();
    return started;
}

MainWindow* WholeProgram::window()
{
    return program.views().window();
}

QWidget* WholeProgram::windowChild(const char* name)
{
    return window()->findChild<QWidget*>(QLatin1String(name));
}

QString WholeProgram::page()
{
    auto* shown = qobject_cast<Gui::AbstractContentPage*>(
        find<QStackedWidget>("stackedWidget")->currentWidget());
    return shown ? shown->objectName() : QString();
}

QAction* WholeProgram::trayEntry(const char* key)
{
    QMenu* menu = window()->findChild<QMenu*>();
    // Emitting aboutToShow by hand lets whatever the menu does on opening run before its actions
    // are searched by their data.
    QMetaObject::invokeMethod(menu, "aboutToShow");
    for (QAction* action : menu->actions())
        if (action->data().toString() == QLatin1String(key))
            return action;
    return nullptr;
}

QDialog* WholeProgram::settingsDialog()
{
    return anyWidget<QDialog>("SettingsDialog");
}

void WholeProgram::recordPage()
{
    const QString shown = page();
    // Consecutive repeats are skipped: value() past an empty list gives an empty string, so the
    // first page is appended; shown A, A, B records A, B.
    if (!shown.isEmpty() && pages.value(pages.size() - 1) != shown)
        pages << shown;
}

} // namespace korvane::test
