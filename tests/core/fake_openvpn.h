#pragma once

// A stand-in for the OpenVPN client: a small shell script that records how it was started and
// the configuration it read from standard input, then behaves as the test tells it.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

class FakeOpenVpn
{
public:
    /// `behaviour` is shell run after the script has recorded its start and read its input.
    explicit FakeOpenVpn(const QString& behaviour)
    {
        QFile script(program());
        script.open(QIODevice::WriteOnly);
        QTextStream(&script) << "#!/bin/sh\n"
                             << "d='" << dir.path() << "'\n"
                             << "echo $$ > \"$d/pid\"\n"
                             << "pwd > \"$d/cwd\"\n"
                             << "echo \"$*\" > \"$d/args\"\n"
                             << "cat > \"$d/config\"\n"
                             << "sed -n 's/^proto //p' \"$d/config\" >> \"$d/log\"\n"
                             << behaviour << "\n";
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString program() const { return dir.filePath(QStringLiteral("openvpn")); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QString read(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    /// Lines of the shared log: the protocol word of every start ("udp", "tcp").
    QStringList log() const { return read(QStringLiteral("log")).split('\n', Qt::SkipEmptyParts); }
    int starts() const { return log().size(); }
    /// Whether the last started client still exists as a process.
    bool lastAlive() const
    {
        const QString pid = read(QStringLiteral("pid")).trimmed();
        if (pid.isEmpty())
            return false;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        return !status.readAll().contains("State:\tZ");
    }

private:
    QTemporaryDir dir;
};

namespace fake {
inline const char* completes()
{
    return "echo 'Initialization Sequence Completed'\nexec sleep 30";
}
inline const char* failsFast()
{
    return "exit 1";
}
} // namespace fake
