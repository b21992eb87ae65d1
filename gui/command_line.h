#pragma once

#include <QString>
#include <QStringList>

/// The program's command line: `--help` and `--version` answer and end the run, anything else
/// is refused. It is read before anything needs a display, elevation or the single-instance
/// check, so a terminal without a desktop gets its answer.
class CommandLine
{
public:
    /// What a command line asks for.
    struct Answer
    {
        /// Whether the program goes on to start.
        bool runs = true;
        /// The exit status when it does not: 0 for an answer, 2 for a refused command line.
        int exitCode = 0;
        /// The text for the standard output (answers) or the standard error (refusals).
        QString text;
    };

    /// Reads `arguments`, the program's own path first.
    static Answer read(const QStringList& arguments);
    /// Reads the process's command line and prints the answer; the exit status when the program
    /// does not start, else -1.
    static int answer(int argc, char** argv);
};
