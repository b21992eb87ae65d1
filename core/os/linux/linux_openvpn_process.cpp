#include "linux_openvpn_process.h"

#include "child_process.h"
#include "event_wait.h"
#include "log_categories.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>

namespace korvane::os {

namespace {

/// Time for the first exit notice to leave before the client is told to end at once.
constexpr int EXIT_NOTICE_MS = 200;

} // namespace

LinuxOpenVpnProcess::LinuxOpenVpnProcess(QString program, QString recordPath, Waits waits)
    : m_program(std::move(program)), m_recordPath(std::move(recordPath)), m_waits(waits)
{
}

LinuxOpenVpnProcess::~LinuxOpenVpnProcess()
{
    delete m_process;
}

OpenVpnProcess::StartResult LinuxOpenVpnProcess::start(const QString& configText)
{
    stop(STOP_GRACE_MS);
    m_process = new ParentBoundProcess();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(QFileInfo(m_program).absolutePath());
    m_process->setProgram(m_program);
    QStringList arguments{QStringLiteral("--config"), QStringLiteral("stdin")};
    // Options after the configuration override it. The kernel's data-channel offload would make
    // a device of its own instead of using this one.
    if (!m_device.isEmpty())
        arguments << QStringLiteral("--dev") << m_device << QStringLiteral("--dev-type")
                  << QStringLiteral("tun") << QStringLiteral("--disable-dco");
    m_process->setArguments(arguments);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &OpenVpnProcess::outputReady);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &OpenVpnProcess::ended);
    m_process->start(QIODevice::ReadWrite);
    qCDebug(lcConnection) << "openvpn start " << m_program << m_process->arguments();
    m_process->waitForStarted(START_WAIT_MS);
    if (m_process->error() == QProcess::FailedToStart)
        return {StartResult::NotStarted, m_process->errorString()};
    m_process->write(configText.toUtf8());
    m_process->closeWriteChannel();
    if (!ChildRecord(m_recordPath).write(m_process->processId()))
        qCWarning(lcPlatform) << "The OpenVPN client could not be recorded for the next run";
    return {StartResult::Started, QString()};
}

bool LinuxOpenVpnProcess::isRunning()
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString LinuxOpenVpnProcess::takeOutput()
{
    return m_process ? QString::fromLocal8Bit(m_process->readAllStandardOutput()) : QString();
}

bool LinuxOpenVpnProcess::exitedWithFailure()
{
    return m_process && m_process->state() == QProcess::NotRunning &&
           m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() != 0;
}

int LinuxOpenVpnProcess::exitCode() const
{
    return m_process ? m_process->exitCode() : 0;
}

bool LinuxOpenVpnProcess::endedBySignal() const
{
    return m_process && m_process->exitStatus() == QProcess::CrashExit;
}

bool LinuxOpenVpnProcess::waitForExit(int ms)
{
    // What the client prints meanwhile still comes as outputReady.
    if (m_waits == Waits::Blocking)
        return m_process->waitForFinished(ms) || m_process->state() == QProcess::NotRunning;
    QElapsedTimer elapsed;
    elapsed.start();
    while (m_process->state() != QProcess::NotRunning && elapsed.elapsed() <= ms) {
        EventWait()
            .wakeOn(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished))
            .wakeOn(m_process, &QProcess::readyReadStandardOutput)
            .run(int(qMax<qint64>(1, ms - elapsed.elapsed())));
        const QByteArray printed = m_process->readAllStandardOutput();
        if (!printed.isEmpty())
            qCDebug(lcConnection) << "outputString: " << QString::fromLocal8Bit(printed);
    }
    return m_process->state() == QProcess::NotRunning;
}

void LinuxOpenVpnProcess::stop(int graceMs)
{
    if (!m_process)
        return;
    // Stop it politely so it can remove its routes and device; kill it if it lingers. Told once,
    // the client sends the server its exit notice and waits up to a second or two to repeat it;
    // told again, it ends at once, its routes removed. A kill would leave its route to the server.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        const int noticeMs = qMin(graceMs, EXIT_NOTICE_MS);
        if (!waitForExit(noticeMs)) {
            m_process->terminate();
            if (!waitForExit(graceMs - noticeMs)) {
                m_process->kill();
                waitForExit(graceMs);
            }
        }
    }
    m_process->disconnect(this);
    delete m_process;
    m_process = nullptr;
    ChildRecord(m_recordPath).clear();
}

bool LinuxOpenVpnProcess::stopLeftover(int graceMs)
{
    return ChildRecord(m_recordPath).stopLeftover(graceMs);
}

} // namespace korvane::os
