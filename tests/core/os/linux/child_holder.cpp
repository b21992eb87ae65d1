// Test helper: runs `sleep 60` as a child, bound to this process (argv[1] "bound") or left free
// to outlive it ("free"), records it at the path in argv[2], prints its pid and then waits until
// its standard input closes or it is killed.
#include "os/linux/child_process.h"

#include <QCoreApplication>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    qint64 pid = 0;
    korvane::os::ParentBoundProcess bound;
    if (mode == "bound") {
        bound.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        if (!bound.waitForStarted(5000))
            return 3;
        pid = bound.processId();
    } else if (!QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(),
                                        &pid)) {
        return 3;
    }
    if (!korvane::os::ChildRecord(QString::fromLocal8Bit(argv[2])).write(pid))
        return 4;
    std::cout << pid << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
