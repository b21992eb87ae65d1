/*
 * Drives a separate holder program over its standard streams: start() runs it with the lock name
 * as its one argument and waits for a "ready" line, go() writes "go", and result() reads the next
 * answer line. Every wait is bounded by processTimeoutMs, and the destructor asks a still-running
 * holder to quit before it kills it. PrivateIpcFolder points XDG_RUNTIME_DIR at a fresh temporary
 * folder for this process and for the children it starts afterwards.
 */
#include "support/instance_holder_process.h"

#include <QtGlobal>

namespace {

constexpr int processTimeoutMs = 10000;
/// Built by tests/core; a test that uses it depends on the target instance_holder.
const char* const holderProgram = KORVANE_BINARY_DIR "/tests/core/instance_holder";

} // namespace

InstanceHolderProcess::InstanceHolderProcess(const QString& name) : m_name(name)
{
    // The holder's errors go straight to this process's stderr, so its stdout carries only the
    // lines that readLine() parses.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

InstanceHolderProcess::~InstanceHolderProcess()
{
    // Ended normally where it can be, so that a failed test leaves no holder behind.
    if (m_process.state() != QProcess::NotRunning && !quit()) {
        m_process.kill();
        m_process.waitForFinished(processTimeoutMs);
    }
}

void InstanceHolderProcess::setTemporaryFolder(const QString& folder, bool withoutSessionFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only TMPDIR, and optionally XDG_RUNTIME_DIR, differ from this process's environment; the
    // change takes effect at the next start().
    environment.insert(QStringLiteral("TMPDIR"), folder);
    if (withoutSessionFolder)
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    m_process.setProcessEnvironment(environment);
}

bool InstanceHolderProcess::start()
{
    m_process.start(QString::fromLocal8Bit(holderProgram), {m_name});
    return m_process.waitForStarted(processTimeoutMs) && readLine() == QLatin1String("ready");
}

void InstanceHolderProcess::go()
{
    m_process.write("go\n");
    m_process.waitForBytesWritten(processTimeoutMs);
}

QString InstanceHolderProcess::result()
{
    return readLine();
}

QString InstanceHolderProcess::startAndTake()
{
    if (!start())
        return QString();
    go();
    return result();
}

bool InstanceHolderProcess::quit()
{
    // Closing standard input is how quit() asks the holder to end; success needs a normal exit
    // with code 0 within the bound.
    m_process.closeWriteChannel();
    return m_process.waitForFinished(processTimeoutMs) &&
           m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool InstanceHolderProcess::crash()
{
    m_process.kill();
    return m_process.waitForFinished(processTimeoutMs);
}

QString InstanceHolderProcess::readLine()
{
    // Data can arrive in pieces, so a line counts only once its newline is in; an empty string
    // means no line came within one bound per read.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(processTimeoutMs))
            return QString();
    }
    return QString::fromLatin1(m_process.readLine()).trimmed();
}

PrivateIpcFolder::PrivateIpcFolder()
{
    // Valid only when the folder was made and the variable was set; the folder is removed together
    // with this object.
    m_valid = m_folder.isValid() && qputenv("XDG_RUNTIME_DIR", m_folder.path().toLocal8Bit());
}
