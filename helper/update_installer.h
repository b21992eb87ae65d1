#pragma once

#include "caller_gate.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace korvane::helper {

/// Where the helper keeps the update it installs, and what it starts for the install.
struct UpdateInstallerSettings
{
    /// The helper's update folder: its copy of the package and the install's record. The
    /// environment variable KORVANE_HELPER_UPDATE_DIR replaces it (the tests' own folders).
    QString folder;
    /// The install job's program (korvane-update-job beside the helper).
    QString jobProgram;
    /// How often the record is looked at while the install runs.
    int watchMs = 500;
    /// How long the job may take to write its first record.
    int startLimitMs = 30000;

    static UpdateInstallerSettings fromEnvironment();
};

/// The helper's update road: it takes a package handed over open, copies and checks it with its
/// own key and the installed version, starts the install job that outlives the helper, and tells
/// the caller how the install goes (UpdateProgress, UpdateFinished) while both are there.
class UpdateInstaller : public QObject
{
    Q_OBJECT
public:
    /// Refuses through `gate`, the update's own, so a refusal is logged as the gate's are.
    UpdateInstaller(QDBusConnection bus, UpdateInstallerSettings settings, CallerGate& gate,
                    QObject* parent = nullptr);

    /// Serves an authorized InstallUpdate call; answers `call` itself, once the package is
    /// checked and its install started (the reply carries its version), or with the reason.
    void install(const QDBusMessage& call, const QDBusUnixFileDescriptor& package,
                 const QByteArray& signature);
    /// Refuses `call` for what it handed over, saying `why`.
    void refuse(const QDBusMessage& call, const QString& why);
    /// The answer to UpdateOutcome: the record's state, version and reason.
    QDBusMessage outcome(const QDBusMessage& call) const;

private:
    void watch();
    template <typename Signal> void tell(Signal signal, const QVariantList& arguments);

    QDBusConnection m_bus;
    CallerGate& m_gate;
    UpdateInstallerSettings m_settings;
    /// The caller of the install in progress; empty when none.
    QString m_caller;
    QTimer m_watch;
    QElapsedTimer m_started;
    int m_percent = -1;
    /// A package is being received and checked.
    bool m_receiving = false;
};

} // namespace korvane::helper
