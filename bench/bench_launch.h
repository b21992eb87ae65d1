#pragma once

// The outer half of a lab benchmark: parse the rounds, bring the lab up, and run this same
// program with "--inner <rounds>" inside the lab's client namespace, echoing its output.

#include "support/lab_fixture.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace korvane::bench {

/// App is the application object of both runs (QApplication for a benchmark with windows).
template <class App = QCoreApplication>
int runInLab(int argc, char** argv, const char* name, int msPerRound,
             const std::function<int(int rounds)>& inner)
{
    App app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--inner"))
        return inner(args.value(2).toInt());

    const int rounds = args.size() > 1 ? args.value(1).toInt() : 5;
    if (rounds < 1 || rounds > 50) {
        std::fprintf(stderr, "usage: %s [rounds 1..50]\n", name);
        return 2;
    }
    const QString reason = test::LabFixture::unavailableReason();
    if (!reason.isEmpty()) {
        std::fprintf(stderr, "cannot run: %s\n", qPrintable(reason));
        return 2;
    }
    test::LabFixture lab;
    if (!lab.up()) {
        std::fprintf(stderr, "%s\n", qPrintable(lab.lastError()));
        return 1;
    }
    // The inner run's settings and key files stay in a folder of its own.
    QTemporaryDir home;
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    const test::NetnsRun run = lab.exec(QCoreApplication::applicationFilePath(),
                                        {QStringLiteral("--inner"), QString::number(rounds)},
                                        rounds * msPerRound + 180000, env);
    std::fwrite(run.output.constData(), 1, size_t(run.output.size()), stdout);
    return run.ok() ? 0 : 1;
}

} // namespace korvane::bench
