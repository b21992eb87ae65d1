// korvane-update-job: installs the update package the helper received and checked, in a
// process that outlives the helper (see update_job.h). Started by the helper only.

#include "helper_log.h"
#include "update_job.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        qCCritical(korvane::helper::lcHelper, "usage: korvane-update-job FOLDER VERSION");
        return 2;
    }
    return korvane::helper::UpdateJob::run(arguments[1], arguments[2]);
}
