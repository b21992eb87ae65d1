#pragma once

// Network namespaces for Qt tests, made and removed through tools/netns/netns.sh.
// See tests/support/README.md for the patterns.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace korvane::test {

/// The network namespace of this process ("net:[N]"), empty when unreadable.
QString currentNetns();

/// The network namespace of process pid ("net:[N]"), empty when it is gone or unreadable.
QString netnsOfProcess(const QString& pid);

/// The namespace the test run started in: KORVANE_HOST_NETNS when a runner set it, else the
/// namespace this process had when it was loaded.
QString hostNetns();

/// True when this process runs in the namespace the test run started in (or it is unknown).
bool inHostNetns();

/// Ends the process (qFatal) unless it runs in a namespace other than the starting one.
/// Call it before any change to routes, links, tunnels or firewall rules.
void assertNotHostNetns();

/// Why namespaces cannot be used here (not root, no `ip`, with needTun no /dev/net/tun);
/// empty when they can.
QString netnsUnavailableReason(bool needTun = false);

/// KORVANE_REQUIRE_E2E=1: a test that cannot run fails instead of skipping.
bool e2eRequired();

/// The namespace this process was started in by NetnsFixture::runSelf (KORVANE_IN_NETNS),
/// empty in the ordinary run.
QString selfNetns();

/// Path of tools/netns/netns.sh in the source tree.
QString netnsScript();

struct NetnsRun
{
    bool started = false;
    bool finished = false; ///< false: timed out and killed
    int exitCode = -1;
    QByteArray output; ///< standard output (with run() and runSelf(): and standard error)
    QByteArray errors; ///< standard error where it is kept apart
    bool ok() const { return started && finished && exitCode == 0; }
};

/// Absolute path of a program on the PATH or in /usr/sbin, /sbin; empty when missing.
QString findTool(const QString& name);

/// The system environment plus the starting namespace (KORVANE_HOST_NETNS) and extra.
QProcessEnvironment childEnvironment(const QProcessEnvironment& extra = QProcessEnvironment());

/// Runs program and waits at most timeoutMs (then kills it); output and errors kept apart
/// unless the process merges its channels.
NetnsRun runProcess(QProcess& process, const QString& program, const QStringList& arguments,
                    int timeoutMs);

/// Namespaces owned by this process. The destructor removes them with every process in
/// them; namespaces of a process that died are removed by the next fixture's create().
class NetnsFixture
{
public:
    NetnsFixture() = default;
    ~NetnsFixture();
    NetnsFixture(const NetnsFixture&) = delete;
    NetnsFixture& operator=(const NetnsFixture&) = delete;

    /// Makes count more namespaces (loopback up), tagged with tag (letters and digits).
    bool create(int count, const QString& tag = QStringLiteral("t"));
    /// A veth link between namespaces a and b; addresses with prefix, in 198.18.0.0/15.
    bool link(int a, int b, const QString& addressA, const QString& addressB);

    QString name(int index) const { return names.value(index); }
    QStringList all() const { return names; }
    /// The last failure of create() or link(), with the script's output.
    QString lastError() const { return error; }

    /// Runs program inside namespace index and waits (bounded).
    NetnsRun run(int index, const QString& program, const QStringList& arguments = {},
                 int timeoutMs = 30000,
                 const QProcessEnvironment& extraEnv = QProcessEnvironment()) const;
    /// Starts program inside namespace index without waiting; the caller owns process.
    void start(QProcess& process, int index, const QString& program,
               const QStringList& arguments = {},
               const QProcessEnvironment& extraEnv = QProcessEnvironment()) const;
    /// Runs this test executable's function testFunction inside namespace index, with
    /// KORVANE_IN_NETNS set so that the function knows it is the inner run.
    NetnsRun runSelf(int index, const QString& testFunction, int timeoutMs = 60000,
                     const QProcessEnvironment& extraEnv = QProcessEnvironment()) const;

    /// Removes every namespace of this fixture now.
    void removeAll();

private:
    NetnsRun script(const QStringList& arguments, int timeoutMs = 30000) const;
    QStringList execArguments(int index, const QString& program,
                              const QStringList& arguments) const;
    QStringList names;
    QString error;
};

} // namespace korvane::test

/// Skips the test with the reason unless it is empty; fails instead when KORVANE_REQUIRE_E2E=1.
#define KORVANE_SKIP_FOR(reason)                                                                   \
    do {                                                                                           \
        const QString korvaneReason = (reason);                                                    \
        if (!korvaneReason.isEmpty()) {                                                            \
            if (korvane::test::e2eRequired())                                                      \
                QFAIL(qPrintable(korvaneReason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));     \
            QSKIP(qPrintable(korvaneReason));                                                      \
        }                                                                                          \
    } while (false)

/// Skips the test with the reason when namespaces are unavailable; fails instead when
/// KORVANE_REQUIRE_E2E=1.
#define KORVANE_REQUIRE_NETNS(needTun)                                                             \
    KORVANE_SKIP_FOR(korvane::test::netnsUnavailableReason(needTun))
