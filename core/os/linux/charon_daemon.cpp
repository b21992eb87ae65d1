/*
 * Runs a private strongSwan charon for the helper's IKE tunnels. ensureRunning stops a leftover
 * from an earlier run and probes the kernel for ESP to choose between kernel IPsec and
 * kernel-libipsec. It then writes the configuration and updown script into the folder and starts
 * charon, either as a systemd unit or as a child process whose mount namespace binds that folder
 * over /run. Next it waits for the vici socket to answer and loads CA certificates, stopping the
 * daemon if either step fails. The updown script records the handed-out DNS servers per IKE SA,
 * and parseDnsRecord reads them back in order.
 */
#include "charon_daemon.h"

#include "log_categories.h"
#include "vici_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/netlink.h>
#include <linux/xfrm.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace korvane::os {

namespace {

// Pause between attempts while waiting for the vici socket.
constexpr unsigned long socketPollMs = 20;

/// An ESP SA on loopback with a one-byte AES key: the kernel rejects it whether or not it has
/// ESP, and tells which by its error.
struct EspProbe
{
    // Sent byte for byte as one netlink message: header, SA info, then the encryption algorithm
    // attribute. The static_assert below checks that the attribute's payload starts right after
    // its header.
    nlmsghdr header;
    xfrm_usersa_info sa;
    nlattr algorithmAttribute;
    // An xfrm_algo with its key: the name, the key's length in bits, the key.
    char algorithmName[64];
    unsigned int keyBits;
    unsigned char key[4];
};
static_assert(offsetof(EspProbe, algorithmName) ==
                  offsetof(EspProbe, algorithmAttribute) + NLA_HDRLEN,
              "the algorithm follows its attribute header");

/// charon's child, in a mount namespace of its own whose /run is our folder.
class CharonProcess : public ParentBoundProcess
{
public:
    // The folder is encoded here, since between fork and exec no QString conversion may run.
    explicit CharonProcess(const QString& folder) : m_folder(QFile::encodeName(folder)) {}

protected:
    void setupChildProcess() override
    {
        // The base setup runs first. Then the child gets a private mount namespace, marks all
        // mounts private so the bind does not propagate outside it, and binds the folder over
        // /run. Any failure ends the child with 126 before charon runs.
        ParentBoundProcess::setupChildProcess();
        // Between fork and exec: only async-signal-safe calls.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(m_folder.constData(), "/run", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
    }

private:
    QByteArray m_folder;
};

} // namespace

// Asks the kernel over netlink xfrm to add an SA with an impossible key. Only EINVAL counts as ESP
// being present; a socket or send failure, no answer within the receive timeout, or any other
// error gives false.
bool kernelHasEsp()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_XFRM);
    if (fd < 0)
        return false;
    // Bounds recv to one second so a silent kernel cannot hang the probe.
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EspProbe probe{};
    probe.header.nlmsg_len = sizeof probe;
    probe.header.nlmsg_type = XFRM_MSG_NEWSA;
    probe.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    probe.header.nlmsg_seq = 1;
    probe.sa.family = AF_INET;
    probe.sa.saddr.a4 = htonl(INADDR_LOOPBACK);
    probe.sa.id.daddr.a4 = htonl(INADDR_LOOPBACK);
    probe.sa.id.proto = IPPROTO_ESP;
    probe.sa.id.spi = htonl(0xfffffff0);
    probe.sa.mode = XFRM_MODE_TRANSPORT;
    probe.sa.lft.soft_byte_limit = probe.sa.lft.hard_byte_limit = XFRM_INF;
    probe.sa.lft.soft_packet_limit = probe.sa.lft.hard_packet_limit = XFRM_INF;
    probe.algorithmAttribute.nla_type = XFRMA_ALG_CRYPT;
    // The attribute length spans the name, the bit count and the four key bytes after its header.
    probe.algorithmAttribute.nla_len =
        sizeof(nlattr) + sizeof probe.algorithmName + sizeof probe.keyBits + sizeof probe.key;
    std::strcpy(probe.algorithmName, "cbc(aes)");
    probe.keyBits = 8; // no AES key is that short
    bool hasEsp = false;
    if (::send(fd, &probe, sizeof probe, 0) == ssize_t(sizeof probe)) {
        struct
        {
            nlmsghdr header;
            nlmsgerr error;
        } answer{};
        // Only a full error message counts; a short read or any other message type leaves hasEsp
        // false.
        if (::recv(fd, &answer, sizeof answer, 0) >= ssize_t(sizeof answer) &&
            answer.header.nlmsg_type == NLMSG_ERROR) {
            const int error = -answer.error.error;
            // No ESP type, or no cipher at all; permission and anything else also mean we
            // cannot count on it.
            hasEsp = error == EINVAL;
        }
    }
    ::close(fd);
    return hasEsp;
}

// Takes the probe as a callable. With ESP the kernel's own xfrm is used; otherwise charon does
// IPsec in user space through kernel-libipsec.
KernelIpsec chooseKernelIpsec(const std::function<bool()>& hasEsp)
{
    return hasEsp() ? KernelIpsec::Xfrm : KernelIpsec::LibIpsec;
}

// Builds strongswan.conf with a fixed plugin list, random IKE ports, and charonRoutingTable as
// both table and rule priority. It also sets the vici socket and file log under the run folder and
// silences the daemon syslog.
QByteArray charonConfiguration(const CharonConfig& config)
{
    const QByteArray run = QFile::encodeName(config.runFolder);
    // kernel-netlink loads in either case; kernel-libipsec is added only for LibIpsec.
    const QByteArray kernelPlugins = config.kernel == KernelIpsec::Xfrm
                                         ? QByteArray("kernel-netlink")
                                         : QByteArray("kernel-libipsec kernel-netlink");
    return QByteArray(
               "# Written by korvane-helper for its own charon; nothing else reads it, and it\n"
               "# includes nothing of the system's strongSwan configuration.\n"
               "charon {\n"
               "    load_modular = no\n"
               "    load = random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints "
               "pubkey gmp hmac kdf sha1 sha2 md5 aes eap-identity eap-mschapv2 ") +
           kernelPlugins +
           " socket-default vici updown\n"
           "    # Random IKE ports: a strongSwan of the user's keeps 500 and 4500.\n"
           "    port = 0\n"
           "    port_nat_t = 0\n"
           "    # Routes of our tunnels in a table of ours, never in the one another charon uses.\n"
           "    routing_table = " +
           QByteArray::number(charonRoutingTable) +
           "\n"
           "    routing_table_prio = " +
           QByteArray::number(charonRoutingTable) +
           "\n"
           "    plugins {\n"
           "        vici {\n"
           "            socket = unix://" +
           run +
           "/charon.vici\n"
           "        }\n"
           "        # EAP-MSCHAPv2 needs MD4 and DES.\n"
           "        openssl {\n"
           "            load_legacy = yes\n"
           "        }\n"
           "        # Handed-out DNS servers go to our updown script only.\n"
           "        updown {\n"
           "            dns_handler = yes\n"
           "        }\n"
           "    }\n"
           "    filelog {\n"
           "        charon {\n"
           "            path = " +
           run +
           "/charon.log\n"
           "            default = 1\n"
           "            flush_line = yes\n"
           "        }\n"
           "    }\n"
           "    syslog {\n"
           "        daemon {\n"
           "            default = -1\n"
           "        }\n"
           "    }\n"
           "}\n";
}

// Builds the updown script. On a client up it writes the PLUTO_DNS4_n and PLUTO_DNS6_n variables
// to a record named by the SA's unique id, through a temporary file renamed into place so a reader
// never sees a partial record. On down it removes that record.
QByteArray charonUpdownScript(const QString& runFolder)
{
    const QByteArray run = QFile::encodeName(runFolder);
    return "#!/bin/sh\n"
           "# Records the DNS servers handed out to an IKE SA of korvane's for korvane-helper.\n"
           "record=" +
           run +
           "/dns-$PLUTO_UNIQUEID\n"
           "case $PLUTO_VERB in\n"
           "up-client*)\n"
           "    env | grep -E '^PLUTO_DNS[46]_[0-9]+=' >\"$record.new\"\n"
           "    mv -f \"$record.new\" \"$record\"\n"
           "    ;;\n"
           "down-client*)\n"
           "    rm -f \"$record\"\n"
           "    ;;\n"
           "esac\n"
           "exit 0\n";
}

QList<QHostAddress> parseDnsRecord(const QByteArray& record)
{
    // PLUTO_DNS4_<n>=address and PLUTO_DNS6_<n>=address, one a line, ordered by n per family.
    QMap<int, QHostAddress> ordered;
    const QList<QByteArray> lines = record.split('\n');
    for (const QByteArray& line : lines) {
        const int equals = line.indexOf('=');
        // A size of at least 12 guarantees the index starts at offset 11, just after the family
        // digit and underscore.
        if (!line.startsWith("PLUTO_DNS") || equals < 0 || line.size() < 12)
            continue;
        bool numbered = false;
        // The text between offset 11 and '=' must be a number and the rest a valid address, or the
        // line is dropped; a repeated family and index keeps the later line.
        const int n = line.mid(11, equals - 11).toInt(&numbered);
        QHostAddress address;
        if (!numbered || !address.setAddress(QString::fromLatin1(line.mid(equals + 1).trimmed())))
            continue;
        // IPv4 servers first, as charon hands them over.
        ordered.insert((line.at(9) == '4' ? 0 : 1000) + n, address);
    }
    QList<QHostAddress> servers;
    // Duplicates are dropped, keeping each address at its first place.
    for (const QHostAddress& address : qAsConst(ordered)) {
        if (!servers.contains(address))
            servers.append(address);
    }
    return servers;
}

// The pid record lives in the folder as charon.json. A systemd unit is used only when one is
// named; otherwise charon runs as a child process.
CharonDaemon::CharonDaemon(CharonDaemonSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_record(m_settings.folder + QStringLiteral("/charon.json"))
{
    if (!m_settings.unit.isEmpty())
        m_unit = std::make_unique<SystemdUnit>(m_settings.unit);
}

CharonDaemon::~CharonDaemon()
{
    stop();
}

QString CharonDaemon::socketPath() const
{
    return m_settings.folder + QStringLiteral("/charon.vici");
}

QString CharonDaemon::updownPath() const
{
    // The path as charon sees it: inside its namespace or unit, /run is this object's folder.
    return QStringLiteral("/run/updown");
}

QString CharonDaemon::dnsRecordPath(const QByteArray& ikeId) const
{
    return m_settings.folder + QStringLiteral("/dns-") + QString::fromLatin1(ikeId);
}

bool CharonDaemon::isRunning() const
{
    // A unit counts only if this object started it, so an earlier run's active unit is not taken
    // as running.
    if (m_unit)
        return m_unitStarted && m_unit->isActive();
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool CharonDaemon::writeFiles(QString& error)
{
    if (!QDir().mkpath(m_settings.folder) ||
        !QFile::setPermissions(m_settings.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner)) {
        error = QStringLiteral("the folder %1 cannot be made").arg(m_settings.folder);
        return false;
    }
    // Nothing of an earlier charon's: its socket, log and DNS records.
    const QStringList old = QDir(m_settings.folder).entryList(QDir::Files | QDir::System);
    for (const QString& name : old) {
        // charon.json survives, since it is the pid record m_record keeps.
        if (name != QLatin1String("charon.json"))
            QFile::remove(m_settings.folder + QLatin1Char('/') + name);
    }
    // The files name /run rather than the real folder because charon reads them where /run is that
    // folder.
    const CharonConfig config{m_kernel, QStringLiteral("/run")};
    const struct
    {
        const char* name;
        QByteArray text;
        QFileDevice::Permissions permissions;
    } files[] = {
        {"strongswan.conf", charonConfiguration(config),
         QFileDevice::ReadOwner | QFileDevice::WriteOwner},
        {"updown", charonUpdownScript(config.runFolder),
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner},
    };
    // QSaveFile replaces a file only once the new text and its permissions are complete; the first
    // failure stops with that file's name.
    for (const auto& file : files) {
        QSaveFile out(m_settings.folder + QLatin1Char('/') + QLatin1String(file.name));
        if (!out.open(QIODevice::WriteOnly) || out.write(file.text) != file.text.size() ||
            !out.setPermissions(file.permissions) || !out.commit()) {
            error = QStringLiteral("%1 cannot be written").arg(out.fileName());
            return false;
        }
    }
    return true;
}

bool CharonDaemon::ensureRunning(QString& error)
{
    if (isRunning())
        return true;
    stopLeftover();
    // The kernel choice is made on each start, and writeFiles puts it into the configuration.
    m_kernel = chooseKernelIpsec(m_settings.hasEsp);
    if (!writeFiles(error))
        return false;
    if (m_unit) {
        // The unit's own sandbox gives charon our folder as /run, and its environment.
        if (!m_unit->start(error))
            return false;
        m_unitStarted = true;
    } else {
        m_process = std::make_unique<CharonProcess>(m_settings.folder);
        QProcessEnvironment environment;
        // A fresh environment passes nothing of the helper's own; PATH holds only system folders,
        // where the updown script finds env, grep, mv and rm.
        environment.insert(QStringLiteral("STRONGSWAN_CONF"),
                           QStringLiteral("/run/strongswan.conf"));
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        m_process->setProcessEnvironment(environment);
        m_process->setProcessChannelMode(QProcess::ForwardedChannels);
        m_process->setStandardInputFile(QProcess::nullDevice());
        m_process->setProgram(m_settings.program);
        m_process->start();
        if (!m_process->waitForStarted(m_settings.startTimeoutMs)) {
            error = QStringLiteral("charon could not be started: %1").arg(m_process->errorString());
            m_process.reset();
            return false;
        }
        // The pid is recorded so that stopLeftover in a later run can find this charon.
        m_record.write(m_process->processId());
    }
    // A daemon that does not answer or takes no CA is stopped, so no half-started charon remains.
    if (!waitForSocket(error) || !loadAuthorities(error)) {
        stop();
        return false;
    }
    qCInfo(lcPlatform, "Our charon runs (%s, random IKE ports)",
           m_kernel == KernelIpsec::Xfrm ? "kernel IPsec" : "kernel-libipsec");
    return true;
}

bool CharonDaemon::waitForSocket(QString& error)
{
    // The deadline caps the polling, but each version call has a full start timeout of its own.
    // With 5000 ms, a call begun at 4990 ms may run until about 9990 ms.
    const QDeadlineTimer deadline(m_settings.startTimeoutMs);
    for (;;) {
        ViciClient client(socketPath());
        if (client.call("version", {}, QDeadlineTimer(m_settings.startTimeoutMs)).ok())
            return true;
        QString how;
        // A charon that has died is reported at once instead of polling until the deadline.
        if (endedAtStart(how)) {
            error = QStringLiteral("charon ended at its start (%1); see %2/charon.log")
                        .arg(how, m_settings.folder);
            return false;
        }
        if (deadline.hasExpired()) {
            error = QStringLiteral("charon did not open its socket in time");
            return false;
        }
        QThread::msleep(socketPollMs);
    }
}

bool CharonDaemon::endedAtStart(QString& how)
{
    if (m_unit) {
        const QString state = m_unit->activeState();
        how = QStringLiteral("%1 is %2").arg(m_unit->name(), state);
        // Until its start job runs it is still inactive: only a failure tells.
        return state == QLatin1String("failed");
    }
    // A zero wait lets QProcess notice an exit that has already happened before state() is read.
    m_process->waitForFinished(0);
    how = QStringLiteral("exit code %1").arg(m_process->exitCode());
    return m_process->state() == QProcess::NotRunning;
}

bool CharonDaemon::loadAuthorities(QString& error)
{
    // Every *.pem file in the CA folder is offered. A file that cannot be opened is skipped, and
    // at most 64 KiB of each is sent.
    const QDir folder(m_settings.caFolder);
    const QStringList names = folder.entryList({QStringLiteral("*.pem")}, QDir::Files);
    ViciClient client(socketPath());
    int loaded = 0;
    for (const QString& name : names) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        ViciSection request;
        request.add("type", "X509").add("flag", "CA").add("data", file.read(64 * 1024));
        const ViciReply reply =
            client.call("load-cert", request, QDeadlineTimer(m_settings.startTimeoutMs));
        // A reply that is not ok ends loading with its error, while one that is not succeeded only
        // leaves that file uncounted.
        if (!reply.ok()) {
            error = QStringLiteral("charon took no trust anchors: %1").arg(reply.error);
            return false;
        }
        // One the daemon cannot parse is passed over, as a system's TLS clients pass it over.
        if (reply.succeeded())
            ++loaded;
    }
    // An empty folder, or one whose certificates were all rejected, fails the start.
    if (loaded == 0) {
        error = QStringLiteral("no certificate authority in %1").arg(m_settings.caFolder);
        return false;
    }
    return true;
}

void CharonDaemon::stop()
{
    if (m_unit) {
        // Twice the grace period, matching the two waits a child process gets below.
        if (m_unitStarted)
            m_unit->stop(2 * m_settings.stopGraceMs);
        m_unitStarted = false;
        return;
    }
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // SIGTERM first, then SIGKILL if charon has not ended within the grace period; each wait
        // is bounded.
        m_process->terminate();
        if (!m_process->waitForFinished(m_settings.stopGraceMs)) {
            m_process->kill();
            m_process->waitForFinished(m_settings.stopGraceMs);
        }
    }
    m_record.clear();
    m_process.reset();
}

void CharonDaemon::stopLeftover()
{
    // The unit is bound to the helper's and goes with it; one still up is an earlier run's.
    if (m_unit) {
        // An active unit this object never started belongs to an earlier run.
        if (!m_unitStarted && m_unit->isActive()) {
            qCWarning(lcPlatform, "Stopped a charon of ours that an earlier run left running");
            m_unit->stop(2 * m_settings.stopGraceMs);
        }
        return;
    }
    // Without a unit, the pid record from an earlier run decides what is stopped.
    if (m_record.stopLeftover(m_settings.stopGraceMs))
        qCWarning(lcPlatform, "Stopped a charon of ours that an earlier run left running");
}

} // namespace korvane::os
