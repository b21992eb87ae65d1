#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class WaitingPlate;
}

namespace Gui {

/// A translucent light sheet with a spinner in its centre, laid over the whole window while an
/// operation runs. Waits nest: the plate shows with the first and hides with the last.
class WaitingPlate : public QWidget
{
    Q_OBJECT
public:
    /// Opacity of the sheet, of 255.
    static constexpr int DEFAULT_ALPHA_VALUE = 225;

    explicit WaitingPlate(QWidget* parent = nullptr);
    ~WaitingPlate() override;

    /// One more wait: shows the plate (on top of its siblings).
    void beginWaiting();
    /// One wait less: hides the plate when none is left; an unmatched call does nothing.
    void endWaiting();
    /// Waits now running.
    int waitingDepth() const { return depth_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<Ui::WaitingPlate> ui;
    int depth_ = 0;
};

} // namespace Gui
