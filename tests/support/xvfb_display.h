#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <sys/types.h>

namespace korvane {
namespace test {

/// A virtual X display (Xvfb) of a test, on the first display number from 20 on that no other
/// server holds, guarded by a cookie of its own. The server ends when this object goes, and with the test process too:
/// it is told to end when its parent dies (a killed test leaves no display behind).
class XvfbDisplay
{
public:
    /// How long the server may take to come up, in milliseconds.
    static constexpr int START_LIMIT_MS = 15000;

    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    /// Starts Xvfb with one screen of the given size; false with lastError() when it could not.
    bool start(int width = 1024, int height = 768);
    /// Ends the server (SIGTERM, then SIGKILL after a bounded wait); safe to call twice.
    void stop();

    /// ":N" once started.
    QString display() const { return m_display; }
    /// The cookie file a client needs (XAUTHORITY).
    QString authorityFile() const;
    /// The environment of a client of this display: DISPLAY, XAUTHORITY, the xcb platform.
    QProcessEnvironment
    environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    /// Saves a picture of the whole screen as PNG (through xwd); false with lastError() when not.
    bool saveScreenshot(const QString& pngFile);
    QString lastError() const { return m_error; }
    /// Whether Xvfb is installed (tests skip without it).
    static bool available();

private:
    bool writeAuthority();
    enum class Start
    {
        Up,
        Taken, // the server ended at once: the number is another server's
        Failed
    };
    Start startOn(int number, int width, int height);
    /// Waits until the server started on `number` listens, or ends.
    Start awaitServer(int number);

    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    QString m_display;
    QString m_error;
};

/// Runs a command with a time limit; its standard output, or an empty array on failure or time-out
/// (the command is killed then).
QByteArray runBounded(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment, int limitMs, int* exitCode = nullptr);

} // namespace test
} // namespace korvane
