/*
 * The two slots only re-emit signals, so the main window follows every page's waiting through one
 * pair of signals.
 */
#include "abstract_content_page.h"

namespace Gui {

AbstractContentPage::AbstractContentPage(QWidget* parent) : QWidget(parent) {}

AbstractContentPage::~AbstractContentPage() = default;

void AbstractContentPage::startWaiting()
{
    emit aboutToStartWaiting();
}

void AbstractContentPage::stopWaiting()
{
    emit aboutToStopWaiting();
}

} // namespace Gui
