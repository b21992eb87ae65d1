#include "command_line.h"

#include "product.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

const char PROGRAM_NAME[] = "korvane";

} // namespace

CommandLine::Answer CommandLine::read(const QStringList& arguments)
{
    QCommandLineParser parser;
    // "-platform" reads as one unknown option, not as eight unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Korvane, a desktop VPN client: signs in to the subscriber service, connects over IKEv2 "
        "or OpenVPN and keeps the connection protected.\nRun without arguments to open its "
        "window."));
    // Not the parser's own help option: that one also offers Qt's options, which are refused.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QString program = arguments.value(0, QString::fromLatin1(PROGRAM_NAME));

    if (!parser.parse(arguments))
        return {false, 2,
                QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(program, parser.errorText())};
    if (!parser.positionalArguments().isEmpty())
        return {false, 2,
                QStringLiteral("%1: unexpected argument '%2'\nTry '%1 --help'.\n")
                    .arg(program, parser.positionalArguments().constFirst())};
    if (parser.isSet(help))
        return {false, 0, parser.helpText()};
    if (parser.isSet(version))
        return {false, 0,
                QStringLiteral("%1 %2\n").arg(QString::fromLatin1(PROGRAM_NAME),
                                              QString::fromLatin1(korvane::product::version))};
    return {};
}

int CommandLine::answer(int argc, char** argv)
{
    if (argc <= 1)
        return -1;
    // The help text names the program from the application's arguments: a core application
    // of its own, which needs no display, holds them.
    int count = argc;
    const QCoreApplication arguments(count, argv);
    const Answer answer = read(QCoreApplication::arguments());
    if (answer.runs)
        return -1;
    std::fputs(answer.text.toLocal8Bit().constData(), answer.exitCode == 0 ? stdout : stderr);
    return answer.exitCode;
}
