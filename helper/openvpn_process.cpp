#include "openvpn_process.h"

#include "os/linux/child_process.h"

#include <QFileInfo>

namespace korvane::helper {

namespace {
/// How long starting the program may take (fork and exec, not the connection).
constexpr int startWaitMs = 5000;
} // namespace

OpenVpnProcess::OpenVpnProcess(QString program, QString recordPath, QObject* parent)
    : QObject(parent), m_program(std::move(program)), m_recordPath(std::move(recordPath))
{
}

OpenVpnProcess::~OpenVpnProcess()
{
    stop(0);
}

bool OpenVpnProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool OpenVpnProcess::stopLeftover(int graceMs)
{
    return os::ChildRecord(m_recordPath).stopLeftover(graceMs);
}

bool OpenVpnProcess::start(const QString& configText, QString& error)
{
    stop(startWaitMs);
    // Started from the helper's main thread, which lives as long as the helper: the client
    // ends with it.
    m_process = new os::ParentBoundProcess();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(QFileInfo(m_program).absolutePath());
    m_process->setProgram(m_program);
    // The key travels on standard input and never touches the disk.
    m_process->setArguments({QStringLiteral("--config"), QStringLiteral("stdin")});
    connect(m_process, &QProcess::readyReadStandardOutput, this, &OpenVpnProcess::forward);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                forward();
                os::ChildRecord(m_recordPath).clear();
                emit exited(code, status == QProcess::CrashExit);
            });
    m_process->start(QIODevice::ReadWrite);
    if (!m_process->waitForStarted(startWaitMs)) {
        error = QStringLiteral("OpenVPN could not be started: %1").arg(m_process->errorString());
        delete m_process;
        m_process = nullptr;
        return false;
    }
    if (!os::ChildRecord(m_recordPath).write(m_process->processId()))
        qWarning("The OpenVPN client could not be recorded for the next helper start");
    m_process->write(configText.toUtf8());
    m_process->closeWriteChannel();
    return true;
}

void OpenVpnProcess::forward()
{
    if (!m_process)
        return;
    const QByteArray printed = m_process->readAllStandardOutput();
    if (!printed.isEmpty())
        emit output(QString::fromLocal8Bit(printed));
}

void OpenVpnProcess::stop(int graceMs)
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(graceMs)) {
            m_process->kill();
            m_process->waitForFinished(startWaitMs);
        }
    }
    forward();
    os::ChildRecord(m_recordPath).clear();
    // Its end was reported by `finished`; a process that is gone says nothing more.
    m_process->disconnect(this);
    delete m_process;
    m_process = nullptr;
}

} // namespace korvane::helper
