#include "support/xvfb_display.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane {
namespace test {

namespace {

const char XVFB_PROGRAM[] = "/usr/bin/Xvfb";
const char XWD_PROGRAM[] = "/usr/bin/xwd";
const int STOP_LIMIT_MS = 5000;
/// The display numbers tried, one after the other. Each is named to the server, which locks it
/// before it makes its socket. One left to pick its own (-displayfd) takes no lock and the first
/// number whose socket is free in its network namespace: in a namespace other than the holder's
/// it replaces the holder's socket file in /tmp/.X11-unix.
const int FIRST_DISPLAY = 20;
const int DISPLAY_TRIES = 200;

/// One entry of an X authority file: a 16-bit big-endian length before each field.
QByteArray authorityField(const QByteArray& field)
{
    QByteArray out;
    out.append(char((field.size() >> 8) & 0xff));
    out.append(char(field.size() & 0xff));
    return out + field;
}

/// A screen dump of xwd in the true-colour form (24 or 32 bits per pixel) an Xvfb screen of
/// depth 24 gives; a null image for anything else.
QImage imageOfXwd(const QByteArray& dump)
{
    enum Field
    {
        HeaderSize = 0,
        Format = 2,
        Width = 4,
        Height = 5,
        ByteOrder = 7,
        BitsPerPixel = 11,
        BytesPerLine = 12,
        RedMask = 14,
        GreenMask = 15,
        BlueMask = 16,
        ColorCount = 19,
        FieldCount = 25
    };
    const int zPixmap = 2;
    const int colorEntrySize = 12;
    if (dump.size() < FieldCount * 4)
        return QImage();
    // The header is written most significant byte first.
    const auto field = [&dump](int index) {
        return qFromBigEndian<quint32>(dump.constData() + index * 4);
    };
    const qint64 width = field(Width), height = field(Height), stride = field(BytesPerLine);
    const qint64 start = qint64(field(HeaderSize)) + qint64(field(ColorCount)) * colorEntrySize;
    const int pixelSize = int(field(BitsPerPixel) / 8);
    if (field(Format) != zPixmap || (pixelSize != 3 && pixelSize != 4) || width <= 0 ||
        height <= 0 || width > 16384 || height > 16384 || stride < width * pixelSize ||
        start + stride * height > dump.size())
        return QImage();
    const quint32 masks[] = {field(RedMask), field(GreenMask), field(BlueMask)};
    const auto channel = [](quint32 pixel, quint32 mask) {
        if (mask == 0)
            return 0;
        while ((mask & 1) == 0) {
            mask >>= 1;
            pixel >>= 1;
        }
        return int(pixel & mask);
    };
    const bool leastFirst = field(ByteOrder) == 0;
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const char* line = dump.constData() + start + y * stride;
        for (int x = 0; x < width; ++x) {
            const auto* bytes = reinterpret_cast<const uchar*>(line + x * pixelSize);
            quint32 pixel = 0;
            for (int i = 0; i < pixelSize; ++i)
                pixel |= quint32(bytes[i]) << (8 * (leastFirst ? i : pixelSize - 1 - i));
            image.setPixel(
                x, y,
                qRgb(channel(pixel, masks[0]), channel(pixel, masks[1]), channel(pixel, masks[2])));
        }
    }
    return image;
}

/// The pid in display `number`'s lock file; 0 when there is none.
pid_t lockHolder(int number)
{
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    return lock.open(QIODevice::ReadOnly) ? pid_t(lock.readAll().trimmed().toInt()) : 0;
}

/// Whether a server listens on the socket file `path`.
bool accepts(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (name.size() >= int(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool waitForExit(pid_t pid, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (deadline.hasExpired())
            return false;
        ::usleep(10000);
    }
}

} // namespace

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

bool XvfbDisplay::available()
{
    return ::access(XVFB_PROGRAM, X_OK) == 0;
}

QString XvfbDisplay::authorityFile() const
{
    return m_dir.filePath(QStringLiteral("Xauthority"));
}

bool XvfbDisplay::writeAuthority()
{
    QByteArray cookie(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(cookie.data()), 4);
    // Family "wild" (0xffff): the cookie holds for any address, so one entry serves the display
    // whatever number it gets.
    QByteArray entry("\xff\xff", 2);
    entry += authorityField(QByteArray()) + authorityField(QByteArray()) +
             authorityField("MIT-MAGIC-COOKIE-1") + authorityField(cookie);
    QFile file(authorityFile());
    return file.open(QIODevice::WriteOnly) &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) &&
           file.write(entry) == entry.size();
}

bool XvfbDisplay::start(int width, int height)
{
    if (m_pid > 0)
        return true;
    if (!available()) {
        m_error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    if (!m_dir.isValid() || !writeAuthority()) {
        m_error = QStringLiteral("the cookie file could not be written");
        return false;
    }
    for (int number = FIRST_DISPLAY; number < FIRST_DISPLAY + DISPLAY_TRIES; ++number) {
        const Start start = startOn(number, width, height);
        if (start != Start::Taken)
            return start == Start::Up;
    }
    m_error = QStringLiteral("no free display among %1 tried").arg(DISPLAY_TRIES);
    return false;
}

XvfbDisplay::Start XvfbDisplay::startOn(int number, int width, int height)
{
    const QByteArray auth = QFile::encodeName(authorityFile());
    const QByteArray screen = QByteArray::number(width) + 'x' + QByteArray::number(height) + "x24";
    const QByteArray display = ':' + QByteArray::number(number);
    const char* argv[] = {
        XVFB_PROGRAM, display.constData(), "-auth", auth.constData(),   "-nolisten",
        "tcp",        "-screen",           "0",     screen.constData(), "-nocursor",
        nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execv(XVFB_PROGRAM, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (pid < 0) {
        m_error = QStringLiteral("fork failed");
        return Start::Failed;
    }
    m_pid = pid;
    const Start start = awaitServer(number);
    if (start == Start::Failed)
        stop();
    return start;
}

XvfbDisplay::Start XvfbDisplay::awaitServer(int number)
{
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
    QDeadlineTimer deadline(START_LIMIT_MS);
    for (;;) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = QStringLiteral("Xvfb ended before its display was up");
            return Start::Taken;
        }
        // The lock names the server before it makes its socket, so a socket file that an
        // earlier server left is never taken for this one's.
        if (lockHolder(number) == m_pid && accepts(socket)) {
            m_display = QStringLiteral(":%1").arg(number);
            return Start::Up;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("Xvfb's display did not come up in time");
            return Start::Failed;
        }
        ::usleep(10000);
    }
}

void XvfbDisplay::stop()
{
    if (m_pid <= 0)
        return;
    // SIGTERM lets the server remove its lock file and socket.
    ::kill(m_pid, SIGTERM);
    if (!waitForExit(m_pid, STOP_LIMIT_MS)) {
        ::kill(m_pid, SIGKILL);
        waitForExit(m_pid, STOP_LIMIT_MS);
    }
    m_pid = -1;
    m_display.clear();
}

bool XvfbDisplay::saveScreenshot(const QString& pngFile)
{
    if (m_display.isEmpty()) {
        m_error = QStringLiteral("no display");
        return false;
    }
    int code = -1;
    const QByteArray dump = runBounded(QString::fromLatin1(XWD_PROGRAM), {"-root", "-silent"},
                                       environment(), START_LIMIT_MS, &code);
    const QImage image = imageOfXwd(dump);
    if (code != 0 || image.isNull()) {
        m_error = QStringLiteral("xwd gave no picture of the screen (exit %1, %2 bytes)")
                      .arg(code)
                      .arg(dump.size());
        return false;
    }
    if (!image.save(pngFile, "PNG")) {
        m_error = QStringLiteral("the picture could not be saved");
        return false;
    }
    return true;
}

QProcessEnvironment XvfbDisplay::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("DISPLAY"), m_display);
    base.insert(QStringLiteral("XAUTHORITY"), authorityFile());
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return base;
}

QByteArray runBounded(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment, int limitMs, int* exitCode)
{
    if (exitCode)
        *exitCode = -1;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished(STOP_LIMIT_MS);
        return QByteArray();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

} // namespace test
} // namespace korvane
