/*
 * Checks the text of an OpenVPN client configuration and returns a ConfigCheck that either passes
 * it or names the first refused line and why. checkOpenVpnConfig bounds the whole text, then reads
 * it line by line. Each line must be short and plain ASCII. Blanks and comments are skipped.
 * Inline ca, cert and key blocks may each appear once and must hold one PEM block. Every other
 * line is split into a directive and its arguments, tested first by weakness, then by the
 * directive's ArgumentCheck from allowList; anything off the list gets its reason from refusalOf.
 */
#include "openvpn_config_check.h"

#include "host_name.h"
#include "pem_block.h"

#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <functional>

namespace korvane::helper {

namespace {

using Arguments = QStringList;
/// Checks the arguments of one directive (the directive's name itself left out).
using ArgumentCheck = std::function<bool(const Arguments&)>;

/// Below OpenVPN's own buffer for a configuration line (256 bytes with its line end), so it
/// never splits a line that we read as one.
constexpr int maxLineLength = 250;

// Accepts a decimal in [low, high] of at most six characters with no leading plus. For example,
// "1194" against 1..65535 passes, while "+1194" and "0" both fail.
bool isNumber(const QString& text, int low, int high)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && text.size() <= 6 && !text.startsWith(QLatin1Char('+')) && value >= low &&
           value <= high;
}

bool isOneOf(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text == QLatin1String(word))
            return true;
    }
    return false;
}

// One to sixteen names joined by colons, each 1 to 40 letters, digits or hyphens.
// "AES-256-GCM:CHACHA20-POLY1305" matches; "AES_256" fails on the underscore, and a trailing colon
// fails too.
bool isCipherList(const QString& text)
{
    static const QRegularExpression list(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9-]{1,40}(?::[A-Za-z0-9-]{1,40}){0,15}")));
    return list.match(text).hasMatch();
}

ArgumentCheck cipherList()
{
    return [](const Arguments& a) { return a.size() == 1 && isCipherList(a.at(0)); };
}

ArgumentCheck none()
{
    return [](const Arguments& a) { return a.isEmpty(); };
}

// The default range 0..86400 covers seconds up to one day. keepalive uses numbers(2, 2), so "10
// 60" passes and "10" alone fails the count.
ArgumentCheck numbers(int min, int max, int low = 0, int high = 86400)
{
    return [=](const Arguments& a) {
        if (a.size() < min || a.size() > max)
            return false;
        for (const QString& n : a) {
            if (!isNumber(n, low, high))
                return false;
        }
        return true;
    };
}

// The allowed words are copied once into a list that the returned check captures by value, so the
// initializer_list does not need to outlive this call. Words may repeat and may come in any order.
ArgumentCheck words(int min, int max, std::initializer_list<const char*> allowed)
{
    const QStringList list = [&] {
        QStringList l;
        for (const char* w : allowed)
            l << QLatin1String(w);
        return l;
    }();
    return [=](const Arguments& a) {
        if (a.size() < min || a.size() > max)
            return false;
        for (const QString& w : a) {
            if (!list.contains(w))
                return false;
        }
        return true;
    };
}

/// A host that is this machine itself: a loopback or unspecified address (IPv4-mapped ones
/// included) or a name that always means loopback. A tunnel to it reaches a local listener.
bool isThisMachine(const QString& host)
{
    QHostAddress address(host);
    bool v4Form = false; // IPv4, or IPv6 mapping one
    const quint32 v4 = address.toIPv4Address(&v4Form);
    if (v4Form)
        address = QHostAddress(v4);
    if (!address.isNull())
        return address.isLoopback() || address == QHostAddress::AnyIPv6 ||
               (address.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 24) == 0);
    // Only text that does not parse as an address gets here; names are compared without regard to
    // case, with or without the trailing dot.
    const QString name = host.toLower();
    return name == QLatin1String("localhost") || name == QLatin1String("localhost.") ||
           name.endsWith(QLatin1String(".localhost")) ||
           name.endsWith(QLatin1String(".localhost."));
}

// Form: host [port [protocol]]. For example, "host 443 tcp" passes. The host must satisfy
// isValidHostName, the port must be 1..65535, and the protocol is one of the same words that proto
// allows.
bool isRemote(const Arguments& a)
{
    if (a.isEmpty() || a.size() > 3 || !isValidHostName(a.at(0)))
        return false;
    if (a.size() >= 2 && !isNumber(a.at(1), 1, 65535))
        return false;
    return a.size() < 3 || isOneOf(a.at(2), {"udp", "tcp", "tcp-client", "udp4", "udp6", "tcp4",
                                             "tcp6", "tcp4-client", "tcp6-client"});
}

// Only tun, tun0 up to tun999, so a tap device or a name outside this pattern is refused.
bool isTunDevice(const Arguments& a)
{
    static const QRegularExpression tun(
        QRegularExpression::anchoredPattern(QStringLiteral("tun[0-9]{0,3}")));
    return a.size() == 1 && tun.match(a.at(0)).hasMatch();
}

bool isX509Name(const Arguments& a)
{
    return (a.size() == 1 || a.size() == 2) && isValidHostName(a.at(0)) &&
           (a.size() == 1 || isOneOf(a.at(1), {"name", "name-prefix"}));
}

/// The directives a client configuration may hold, each with the form of its arguments.
const QHash<QString, ArgumentCheck>& allowList()
{
    // Built once on first use. The checks are either lambdas that carry their limits or plain
    // predicates converted to ArgumentCheck.
    static const QHash<QString, ArgumentCheck> list{
        {QStringLiteral("client"), none()},
        {QStringLiteral("tls-client"), none()},
        {QStringLiteral("pull"), none()},
        {QStringLiteral("nobind"), none()},
        {QStringLiteral("persist-key"), none()},
        {QStringLiteral("persist-tun"), none()},
        {QStringLiteral("ping-timer-rem"), none()},
        {QStringLiteral("fast-io"), none()},
        {QStringLiteral("float"), none()},
        {QStringLiteral("auth-nocache"), none()},
        {QStringLiteral("mute-replay-warnings"), none()},
        {QStringLiteral("remote-random"), none()},
        {QStringLiteral("block-ipv6"), none()},
        {QStringLiteral("dev"), isTunDevice},
        {QStringLiteral("dev-type"), words(1, 1, {"tun"})},
        {QStringLiteral("proto"), words(1, 1,
                                        {"udp", "tcp", "tcp-client", "udp4", "udp6", "tcp4", "tcp6",
                                         "tcp4-client", "tcp6-client"})},
        {QStringLiteral("remote"), isRemote},
        {QStringLiteral("port"), numbers(1, 1, 1, 65535)},
        {QStringLiteral("rport"), numbers(1, 1, 1, 65535)},
        {QStringLiteral("resolv-retry"),
         [](const Arguments& a) {
             // "infinite" or a count of seconds up to one day.
             return a.size() == 1 &&
                    (a.at(0) == QLatin1String("infinite") || isNumber(a.at(0), 0, 86400));
         }},
        {QStringLiteral("remote-cert-tls"), words(1, 1, {"server"})},
        {QStringLiteral("verify-x509-name"), isX509Name},
        // Framing only, never compression. A bare comp-lzo stays: the service's templates carry
        // it and its servers need the framing; OpenVPN never compresses what it sends under it
        // unless allow-compression says yes, which is not on this list.
        {QStringLiteral("comp-lzo"), words(0, 1, {"no"})},
        {QStringLiteral("compress"), words(0, 1, {"stub", "stub-v2"})},
        {QStringLiteral("verb"), numbers(1, 1, 0, 11)},
        {QStringLiteral("mute"), numbers(1, 1, 0, 100000)},
        {QStringLiteral("tun-mtu"), numbers(1, 1, 576, 65535)},
        {QStringLiteral("tun-mtu-extra"), numbers(1, 1, 0, 1024)},
        {QStringLiteral("mssfix"), numbers(0, 1, 0, 65535)},
        {QStringLiteral("ping"), numbers(1, 1)},
        {QStringLiteral("ping-restart"), numbers(1, 1)},
        {QStringLiteral("ping-exit"), numbers(1, 1)},
        {QStringLiteral("keepalive"), numbers(2, 2)},
        {QStringLiteral("reneg-sec"), numbers(1, 2)},
        {QStringLiteral("connect-retry"), numbers(1, 2)},
        {QStringLiteral("connect-retry-max"), numbers(1, 1, 1, 100000)},
        {QStringLiteral("connect-timeout"), numbers(1, 1)},
        {QStringLiteral("server-poll-timeout"), numbers(1, 1)},
        {QStringLiteral("hand-window"), numbers(1, 1)},
        {QStringLiteral("tran-window"), numbers(1, 1)},
        {QStringLiteral("explicit-exit-notify"), numbers(0, 1, 0, 100)},
        {QStringLiteral("key-direction"), numbers(1, 1, 0, 1)},
        {QStringLiteral("cipher"), cipherList()},
        {QStringLiteral("data-ciphers"), cipherList()},
        {QStringLiteral("data-ciphers-fallback"), cipherList()},
        {QStringLiteral("auth"), cipherList()},
        {QStringLiteral("tls-version-min"),
         [](const Arguments& a) {
             // With no arguments, the size tests fail before a.at(0) is reached.
             return (a.size() == 1 || (a.size() == 2 && a.at(1) == QLatin1String("or-highest"))) &&
                    isOneOf(a.at(0), {"1.2", "1.3"});
         }},
        {QStringLiteral("redirect-gateway"), words(0, 6,
                                                   {"def1", "local", "autolocal", "bypass-dhcp",
                                                    "bypass-dns", "block-local", "ipv6", "!ipv4"})},
    };
    return list;
}

/// Why a well-known directive that is not on the list is refused.
QString refusalOf(const QString& directive)
{
    // Both sets are tested only after the allow-list lookup has failed, so they shape the message
    // and never the verdict.
    static const QSet<QString> runs{
        QStringLiteral("script-security"),
        QStringLiteral("up"),
        QStringLiteral("down"),
        QStringLiteral("plugin"),
        QStringLiteral("route-up"),
        QStringLiteral("route-pre-down"),
        QStringLiteral("ipchange"),
        QStringLiteral("tls-verify"),
        QStringLiteral("learn-address"),
        QStringLiteral("client-connect"),
        QStringLiteral("client-disconnect"),
        QStringLiteral("auth-user-pass-verify"),
        QStringLiteral("iproute"),
        QStringLiteral("setenv"),
        QStringLiteral("setenv-safe"),
        QStringLiteral("daemon"),
    };
    static const QSet<QString> files{
        QStringLiteral("config"),         QStringLiteral("log"),
        QStringLiteral("log-append"),     QStringLiteral("cd"),
        QStringLiteral("chroot"),         QStringLiteral("ca"),
        QStringLiteral("cert"),           QStringLiteral("key"),
        QStringLiteral("pkcs12"),         QStringLiteral("dh"),
        QStringLiteral("tls-auth"),       QStringLiteral("tls-crypt"),
        QStringLiteral("tls-crypt-v2"),   QStringLiteral("secret"),
        QStringLiteral("crl-verify"),     QStringLiteral("extra-certs"),
        QStringLiteral("status"),         QStringLiteral("writepid"),
        QStringLiteral("auth-user-pass"), QStringLiteral("askpass"),
        QStringLiteral("replay-persist"), QStringLiteral("tmp-dir"),
        QStringLiteral("capath"),         QStringLiteral("http-proxy-user-pass"),
    };
    // A prefix test, so every directive whose name begins with management gets this reason.
    if (directive.startsWith(QLatin1String("management")))
        return QStringLiteral("'%1' opens a control channel").arg(directive);
    if (runs.contains(directive))
        return QStringLiteral("'%1' runs a program").arg(directive);
    if (files.contains(directive))
        return QStringLiteral("'%1' names a file").arg(directive);
    return QStringLiteral("'%1' is not an allowed directive").arg(directive);
}

bool isNone(const QString& list)
{
    // "none" counts anywhere in a colon list and in any case, so "AES-256-GCM:NONE" is refused as
    // well.
    for (const QString& name : list.split(QLatin1Char(':'))) {
        if (name.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

/// Why a directive that weakens the tunnel is refused; empty when it does not. Each has a safe
/// form on the allow-list; these get a reason of their own.
QString weakness(const QString& directive, const Arguments& a)
{
    // Only the first argument is looked at. With no arguments it is empty, and nothing matches.
    const QString first = a.value(0);
    // weakness runs before the allow-list lookup, so directives that are off the list, such as
    // tls-version-max and allow-compression, still get this specific reason.
    if (isOneOf(directive, {"cipher", "data-ciphers", "data-ciphers-fallback", "auth"}) &&
        isNone(first))
        return QStringLiteral("'%1 none' leaves the tunnel without encryption or integrity")
            .arg(directive);
    if (isOneOf(directive, {"tls-version-min", "tls-version-max"}) &&
        isOneOf(first, {"1.0", "1.1"}))
        return QStringLiteral("'%1' allows TLS below 1.2").arg(directive);
    if ((directive == QLatin1String("comp-lzo") && isOneOf(first, {"yes", "adaptive"})) ||
        (directive == QLatin1String("compress") && isOneOf(first, {"lzo", "lz4", "lz4-v2"})) ||
        (directive == QLatin1String("allow-compression") && isOneOf(first, {"yes", "asym"})))
        return QStringLiteral("'%1' compresses, which lets the tunnel's contents be guessed")
            .arg(directive);
    // Catches a remote on this machine before the allow-list's host check runs.
    if (directive == QLatin1String("remote") && isThisMachine(first))
        return QStringLiteral("'remote' names this machine itself");
    return QString();
}

ConfigCheck refused(int line, const QString& why)
{
    // line is the 1-based number computed by the caller.
    return {false, QStringLiteral("OpenVPN configuration refused: line %1: %2").arg(line).arg(why)};
}

/// A line of printable ASCII only: no quote, escape or control character that OpenVPN's own
/// parser would read differently from ours.
bool isPlainLine(const QString& line)
{
    for (const QChar c : line) {
        const ushort u = c.unicode();
        // A tab is the only control character let through. Code units above 0x7e fail, so any
        // non-ASCII text is refused; a carriage return left inside a line is refused too.
        if ((u < 0x20 && u != '\t') || u > 0x7e || u == '"' || u == '\'' || u == '\\')
            return false;
    }
    return true;
}

/// The directive name in a directive's printable form, capped for the message.
QString shown(const QString& word)
{
    // Caps the name at 40 characters. A longer name therefore matches none of refusalOf's sets and
    // gets the generic reason.
    return word.left(40);
}

} // namespace

ConfigCheck checkOpenVpnConfig(const QString& text)
{
    // The bound is counted in UTF-8 bytes, not in characters.
    if (text.toUtf8().size() > maxConfigBytes)
        return {false, QStringLiteral("OpenVPN configuration refused: longer than %1 bytes")
                           .arg(maxConfigBytes)};
    static const QRegularExpression blank(QStringLiteral("[ \\t]+"));
    static const QSet<QString> blocks{QStringLiteral("ca"), QStringLiteral("cert"),
                                      QStringLiteral("key")};
    // A final newline leaves an empty last element, which is skipped as blank.
    QStringList lines = text.split(QLatin1Char('\n'));
    QSet<QString> seenBlocks;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        // A CRLF line end is trimmed before the length check, so the 250 limit counts only visible
        // content.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const int number = i + 1;
        if (line.size() > maxLineLength)
            return refused(number, QStringLiteral("longer than %1 characters").arg(maxLineLength));
        if (!isPlainLine(line))
            return refused(number, QStringLiteral("quotes, escapes or control characters"));
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) ||
            trimmed.startsWith(QLatin1Char(';')))
            continue;
        // A block opener must be exactly "<ca>", "<cert>" or "<key>". name strips the first and
        // last character, so "<ca>" gives "ca".
        if (trimmed.startsWith(QLatin1Char('<'))) {
            const QString name = trimmed.mid(1, trimmed.size() - 2);
            if (!trimmed.endsWith(QLatin1Char('>')) || !blocks.contains(name))
                return refused(
                    number, QStringLiteral("inline block '%1' is not allowed").arg(shown(trimmed)));
            // A repeated block of the same name is refused rather than letting one silently
            // replace the other.
            if (seenBlocks.contains(name))
                return refused(number, QStringLiteral("a second <%1> block").arg(name));
            seenBlocks.insert(name);
            const QString end = QStringLiteral("</%1>").arg(name);
            QStringList body;
            int j = i + 1;
            for (; j < lines.size(); ++j) {
                QString inner = lines.at(j);
                if (inner.endsWith(QLatin1Char('\r')))
                    inner.chop(1);
                // Only the first line equal to the closing tag after trimming ends the body; every
                // line before it is collected as given.
                if (inner.trimmed() == end) {
                    // OpenVPN ends the block at this line whatever follows the tag.
                    if (!isPlainLine(inner))
                        return refused(j + 1,
                                       QStringLiteral("quotes, escapes or control characters"));
                    break;
                }
                body << inner;
            }
            // Reaching the end of the lines without a closing tag means the block never closed,
            // and the refusal points at the opening line.
            if (j == lines.size())
                return refused(number, QStringLiteral("<%1> is not closed").arg(name));
            // The body's lines are joined again with newlines, without their CRs, so isOnePemBlock
            // sees the block's text as one string.
            if (!isOnePemBlock(body.join(QLatin1Char('\n'))))
                return refused(number,
                               QStringLiteral("<%1> must hold exactly one PEM block").arg(name));
            // Resumes after the closing tag: the loop's ++i steps past line j.
            i = j;
            continue;
        }
        // trimmed is non-empty and has no leading blank, so parts always holds the directive at
        // least.
        QStringList parts = trimmed.split(blank, Qt::SkipEmptyParts);
        const QString directive = parts.takeFirst();
        const QString weak = weakness(directive, parts);
        if (!weak.isEmpty())
            return refused(number, weak);
        const auto found = allowList().constFind(directive);
        // The capped name is used both to pick the reason and inside the message.
        if (found == allowList().constEnd())
            return refused(number, refusalOf(shown(directive)));
        // The directive's own check receives only the arguments, since takeFirst has already
        // removed the name.
        if (!(*found)(parts))
            return refused(
                number,
                QStringLiteral("the arguments of '%1' are not of the allowed form").arg(directive));
    }
    // Reached only when every line passed, so an empty or comment-only text is accepted.
    return {true, QString()};
}

} // namespace korvane::helper
