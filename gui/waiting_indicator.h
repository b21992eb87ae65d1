#pragma once

#include <QWidget>

namespace Gui {

/// A spinner of nine grey capsules whose brightest one steps 45 degrees every 90 ms. It turns
/// only while it is shown.
class WaitingIndicator : public QWidget
{
    Q_OBJECT
public:
    /// Period of one step.
    static constexpr int UPDATE_TIMEOUT = 90;

    /// Where one capsule is drawn, in pixels, relative to the centre before rotation.
    struct CapsuleGeometry
    {
        int outerRadius = 0;
        int innerRadius = 0;
        int length = 0;
        int width = 0;
        int cornerRadius = 0;
        int x = 0;
        int y = 0;
    };

    explicit WaitingIndicator(QWidget* parent = nullptr);

    /// The capsule of a spinner whose shorter side is `side` pixels.
    static CapsuleGeometry capsuleGeometry(int side);
    /// Degrees of the brightest capsule.
    int angle() const { return angle_; }
    /// True while the step timer runs.
    bool isSpinning() const { return timerId_ != 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int angle_ = 0;
    int timerId_ = 0;
};

} // namespace Gui
