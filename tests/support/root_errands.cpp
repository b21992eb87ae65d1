/*
 * Lets an unprivileged inner test run ask its root parent for errands over an inherited
 * SOCK_SEQPACKET socket pair. The server makes the pair and passes the inner end's number in an
 * environment variable. Once the inner run has started, the server closes its own copy. From then
 * on the event loop calls serve for each request, which runs the named errand and sends back ok or
 * failed, a newline and the text. The inner side sends the name, polls with a bound, and splits
 * the single answer at its first newline.
 */
#include "root_errands.h"

#include "support/lab_rig.h"
#include "support/network_leftovers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::test {

namespace {

const char* const FD_VARIABLE = "KORVANE_ROOT_ERRANDS_FD";
const QByteArray OK = QByteArrayLiteral("ok");
const QByteArray FAILED = QByteArrayLiteral("failed");
/// An errand runs a lab command, bounded at 30 s; the answer may take a little longer.
constexpr int ANSWER_LIMIT_MS = 45000;
/// Leftovers of a whole lab fit many times over.
constexpr int MESSAGE_LIMIT = 65536;

/// The errands' names on the wire, in the order of RootErrand.
const QByteArray NAMES[] = {QByteArrayLiteral("break"), QByteArrayLiteral("restore"),
                            QByteArrayLiteral("leftovers")};

// The enum's value indexes NAMES, so the two must keep the same order.
QByteArray nameOf(RootErrand errand)
{
    return NAMES[int(errand)];
}

QByteArray receive(int fd)
{
    QByteArray message(MESSAGE_LIMIT, Qt::Uninitialized);
    // With SEQPACKET one recv yields one whole message, cut at MESSAGE_LIMIT bytes; an error and
    // an orderly end both give an empty message.
    const ssize_t got = ::recv(fd, message.data(), size_t(message.size()), 0);
    message.resize(got > 0 ? int(got) : 0);
    return message;
}

bool send(int fd, const QByteArray& message)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a
    // partial send also counts as failure.
    return ::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) ==
           ssize_t(message.size());
}

int innerFd()
{
    bool ok = false;
    const int fd = qEnvironmentVariable(FD_VARIABLE).toInt(&ok);
    // Descriptors 0 to 2 are the standard streams, so such a value, or an unset or non-numeric
    // variable, means there is no errand socket.
    return ok && fd > 2 ? fd : -1;
}

} // namespace

RootErrandServer::RootErrandServer(const LabEnv& lab) : lab(lab)
{
    // Message boundaries keep a request and its answer whole. Only the inner end is inherited.
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
        return;
    outer = ends[0];
    inner = ends[1];
    ::fcntl(outer, F_SETFD, FD_CLOEXEC);
    notifier = std::make_unique<QSocketNotifier>(outer, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { serve(); });
}

RootErrandServer::~RootErrandServer()
{
    notifier.reset();
    // Closing the inner copy here also covers a server whose inner run was never started.
    innerStarted();
    if (outer >= 0)
        ::close(outer);
}

QProcessEnvironment RootErrandServer::innerEnvironment() const
{
    QProcessEnvironment env;
    env.insert(QString::fromLatin1(FD_VARIABLE), QString::number(inner));
    return env;
}

void RootErrandServer::innerStarted()
{
    if (inner >= 0)
        ::close(inner);
    inner = -1;
}

void RootErrandServer::serve()
{
    const QByteArray name = receive(outer);
    // An empty receive means the peer closed its end; disabling the notifier keeps the lasting
    // end-of-file from firing it again.
    if (name.isEmpty()) {
        // The inner run has ended.
        notifier->setEnabled(false);
        return;
    }
    const ErrandAnswer answer = run(name);
    if (!send(outer, (answer.ok ? OK : FAILED) + '\n' + answer.text.toUtf8()))
        qWarning("the answer to the errand %s was not sent", name.constData());
}

ErrandAnswer RootErrandServer::run(const QByteArray& name) const
{
    if (name == nameOf(RootErrand::BreakServers))
        return {labCommand(lab, QStringLiteral("break")), QStringLiteral("lab break")};
    if (name == nameOf(RootErrand::RestoreServers))
        return {labCommand(lab, QStringLiteral("restore")), QStringLiteral("lab restore")};
    if (name == nameOf(RootErrand::NetworkLeftovers))
        return {true, test::networkLeftovers().join(QLatin1Char('\n'))};
    return {false, QStringLiteral("no such errand")};
}

bool RootErrands::available()
{
    return innerFd() >= 0;
}

ErrandAnswer RootErrands::ask(RootErrand errand)
{
    const int fd = innerFd();
    if (fd < 0 || !send(fd, nameOf(errand)))
        return {false, QStringLiteral("the root errand could not be asked")};
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, ANSWER_LIMIT_MS) != 1)
        return {false, QStringLiteral("the root errand was not answered in time")};
    const QByteArray answer = receive(fd);
    const int end = answer.indexOf('\n');
    if (end < 0)
        return {false, QStringLiteral("the root errand's answer is malformed")};
    return {answer.left(end) == OK, QString::fromUtf8(answer.mid(end + 1))};
}

QStringList RootErrands::networkLeftovers()
{
    const ErrandAnswer answer = ask(RootErrand::NetworkLeftovers);
    if (!answer.ok)
        return {answer.text};
    return answer.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace korvane::test
