#pragma once

#include <QStringList>

class QWidget;

namespace korvane::test {

/// The visible texts, buttons, boxes and sections (object names starting with "widget") of
/// `window` that are smaller than they need or reach out of it, each as "name WxH needs WxH at
/// X,Y". Empty when every one of them has its room.
QStringList crampedWidgets(QWidget* window);

} // namespace korvane::test
