#pragma once

#include <QPushButton>

namespace Gui {

/// A push button that says when the mouse enters and leaves it; its own hover look stays.
class HoverPushButton : public QPushButton
{
    Q_OBJECT
public:
    explicit HoverPushButton(QWidget* parent = nullptr);

signals:
    void hoverEntered();
    void hoverLeaved();

protected:
    bool event(QEvent* e) override;
};

} // namespace Gui
