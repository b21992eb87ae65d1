/*
 * Serves update installs in stages. install refuses while another update is being received,
 * watched or run. Otherwise it duplicates the caller's descriptor and has UpdateReceiver copy and
 * check the package on a worker thread. On success it starts the job, answers the call with the
 * version and starts a timer that polls the job's record. Each poll sends progress and, at the
 * end, the outcome to the installing caller through tell. outcome reads the same record for any
 * asker.
 */
#include "update_installer.h"

#include "bus_signal.h"
#include "helper_adaptors.h"
#include "helper_log.h"
#include "os/helper/helper_protocol.h"
#include "os/linux/deb_package.h"
#include "update_job.h"
#include "update_package.h"
#include "update_receiver.h"
#include "update_record.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <unistd.h>

namespace korvane::helper {

namespace {

/// The rules the helper holds a package to: its own key, and the version dpkg has installed.
UpdateRules helperRules()
{
    UpdateRules rules;
    // The key is the pinned one, never one from the caller.
    rules.key = os::UpdateKey::pinned();
    rules.architecture = os::debArchitecture();
    // Looked up by the package name the rules already hold, so the check compares against what
    // dpkg has.
    rules.installedVersion = os::installedDebVersion(rules.package);
    return rules;
}

} // namespace

UpdateInstallerSettings UpdateInstallerSettings::fromEnvironment()
{
    UpdateInstallerSettings settings;
    const QString folder = qEnvironmentVariable("KORVANE_HELPER_UPDATE_DIR");
    // An empty variable, unset or set to nothing, means the state folder's update directory.
    settings.folder = folder.isEmpty()
                          ? QString::fromUtf8(KORVANE_INSTALL_STATEDIR) + QStringLiteral("/update")
                          : folder;
    settings.jobProgram =
        QCoreApplication::applicationDirPath() + QStringLiteral("/korvane-update-job");
    return settings;
}

UpdateInstaller::UpdateInstaller(QDBusConnection bus, UpdateInstallerSettings settings,
                                 CallerGate& gate, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_gate(gate), m_settings(std::move(settings))
{
    m_watch.setInterval(m_settings.watchMs);
    connect(&m_watch, &QTimer::timeout, this, &UpdateInstaller::watch);
}

void UpdateInstaller::install(const QDBusMessage& call, const QDBusUnixFileDescriptor& package,
                              const QByteArray& signature)
{
    // Busy while a package is being checked, while a started job is being watched, or while
    // UpdateRecord reports a job in the folder.
    if (m_receiving || m_watch.isActive() || UpdateRecord::jobRuns(m_settings.folder)) {
        const QString why = QStringLiteral("An update is being installed");
        m_gate.refuse(call, RefusalLog::Reason::Busy, why, call.createErrorReply(error::Busy, why));
        return;
    }
    // The descriptor is the caller's file, read from its start; the bus message's copy closes
    // with the message, so the copy below owns one of its own.
    const int fd = package.isValid() ? ::dup(package.fileDescriptor()) : -1;
    // An invalid descriptor or a failed dup both refuse the call as a bad argument.
    if (fd < 0) {
        refuse(call, QStringLiteral("no package file"));
        return;
    }
    m_receiving = true;
    // Copied so the worker thread never reads this object.
    const QString folder = m_settings.folder;
    auto* watcher = new QFutureWatcher<ReceivedUpdate>(this);
    connect(watcher, &QFutureWatcher<ReceivedUpdate>::finished, this, [this, watcher, call] {
        watcher->deleteLater();
        m_receiving = false;
        const ReceivedUpdate received = watcher->result();
        // The receiver's reason goes back to the caller as an argument refusal.
        if (!received.ok) {
            refuse(call, received.reason);
            return;
        }
        QFile::remove(QDir(m_settings.folder).filePath(QStringLiteral("outcome.json")));
        const UpdateJobStart start =
            UpdateJob::start(m_settings.jobProgram, m_settings.folder, received.version);
        if (!start.started) {
            // The checked copy is removed when no job can use it.
            QFile::remove(UpdateReceiver::packagePath(m_settings.folder));
            m_bus.send(call.createErrorReply(
                error::Failed,
                QStringLiteral("The install could not be started: %1").arg(start.reason)));
            return;
        }
        qCInfo(lcHelper, "Installing the update to version %s", qPrintable(received.version));
        m_caller = call.service();
        // -1 makes the first record's percent count as a change, so progress is sent at once.
        m_percent = -1;
        m_started.start();
        m_watch.start();
        m_bus.send(call.createReply(received.version));
    });
    // The descriptor, signature and folder are captured by value; the worker closes its descriptor
    // once receive returns.
    watcher->setFuture(QtConcurrent::run([fd, signature, folder] {
        const ReceivedUpdate received =
            UpdateReceiver::receive(fd, signature, helperRules(), folder);
        ::close(fd);
        return received;
    }));
}

void UpdateInstaller::refuse(const QDBusMessage& call, const QString& why)
{
    m_gate.refuse(call, RefusalLog::Reason::Argument, why,
                  call.createErrorReply(error::InvalidArgument,
                                        QStringLiteral("Update refused: %1").arg(why)));
}

QDBusMessage UpdateInstaller::outcome(const QDBusMessage& call) const
{
    UpdateRecord record = UpdateRecord::read(m_settings.folder);
    // Between the job's start and its first record the install runs already.
    if (record.state == UpdateRecord::State::None && m_watch.isActive())
        record.state = UpdateRecord::State::Installing;
    return call.createReply({record.stateName(), record.version, record.reason});
}

void UpdateInstaller::watch()
{
    const UpdateRecord record = UpdateRecord::read(m_settings.folder);
    if (record.state == UpdateRecord::State::None) {
        // The job has startLimitMs (30000 by default) to write its first record before the install
        // is reported as failed.
        if (m_started.elapsed() < m_settings.startLimitMs)
            return;
        m_watch.stop();
        tell(&UpdateAdaptor::UpdateFinished,
             {false, QString(), QStringLiteral("The install job did not start")});
        return;
    }
    // Only changes are sent: records at 40, 40, 55 send 40 and 55.
    if (record.percent != m_percent) {
        m_percent = record.percent;
        tell(&UpdateAdaptor::UpdateProgress, {record.percent});
    }
    // Still running: the timer keeps polling.
    if (record.state == UpdateRecord::State::Installing)
        return;
    m_watch.stop();
    // Any state other than None and Installing ends the watch; success only when the state is
    // Installed.
    tell(&UpdateAdaptor::UpdateFinished,
         {record.state == UpdateRecord::State::Installed, record.version, record.reason});
}

template <typename Signal> void UpdateInstaller::tell(Signal signal, const QVariantList& arguments)
{
    // No installing caller, such as after startup, means no signal.
    if (m_caller.isEmpty())
        return;
    // Addressed to the caller only, like the tunnel's signals.
    m_bus.send(targetedSignal(m_caller, signal, arguments));
}

} // namespace korvane::helper
