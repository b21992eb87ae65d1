#pragma once

#include <QWidget>

namespace Gui {

/// Base of every page the main window shows. A page brackets a long operation with
/// startWaiting() and stopWaiting(); the main window answers with its waiting plate.
class AbstractContentPage : public QWidget
{
    Q_OBJECT
public:
    explicit AbstractContentPage(QWidget* parent = nullptr);
    ~AbstractContentPage() override;

signals:
    void aboutToStartWaiting();
    void aboutToStopWaiting();
    /// The page is about to open another window (forwarded by the main window).
    void activeWindowChanged();
    /// The page is about to show a message box (forwarded by the main window).
    void messageBoxShowed();

public slots:
    /// Asks for the waiting plate; each call needs its own stopWaiting().
    void startWaiting();
    void stopWaiting();
};

} // namespace Gui
