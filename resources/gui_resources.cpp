#include "resources/gui_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares a function of the global namespace, so it cannot sit inside ours.
static void registerKorvaneGui()
{
    Q_INIT_RESOURCE(korvane_gui);
}

void korvane::initGuiResources()
{
    // Registering the same data again is ignored by Qt; the static guard just avoids the work.
    static const bool registered = (registerKorvaneGui(), true);
    Q_UNUSED(registered);
}
