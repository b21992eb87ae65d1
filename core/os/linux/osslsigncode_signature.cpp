/*
 * Checks an Authenticode signature by running osslsigncode verify with the leaf certificate hash
 * pinned. A malformed pin or a missing file fails before the tool starts, and a failed run reports
 * the tail of the tool's merged output.
 */
#include "os/linux/osslsigncode_signature.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <utility>

namespace korvane {
namespace os {

namespace {

/// Messages quote at most this much of the tool's own output.
constexpr int MAX_REASON_LENGTH = 300;
/// Bound of the wait for the tool to go after it was killed.
constexpr int KILL_WAIT_MS = 5000;

/// The tool's closing lines (its verdicts), as many whole lines as fit.
QString lastLines(const QByteArray& output)
{
    // The loop walks lines from the end and counts two extra characters per line for the "; "
    // join. It stops at the first line that would pass the limit. Example: a last line of 200
    // characters counts 202 and is kept; a 150-character line before it would bring the total to
    // 354, so the walk stops there. A last line over 300 characters leaves nothing.
    const QStringList lines = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
    QStringList kept;
    int length = 0;
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        length += line->size() + 2;
        if (length > MAX_REASON_LENGTH)
            break;
        kept.prepend(line->trimmed());
    }
    return kept.join(QStringLiteral("; "));
}

} // namespace

const char* const OsslsigncodeSignature::TOOL_PATH = "/usr/bin/osslsigncode";

OsslsigncodeSignature::OsslsigncodeSignature(SignaturePin pin, int checkLimitMs)
    : m_pin(std::move(pin)), m_checkLimitMs(checkLimitMs)
{
}

bool OsslsigncodeSignature::isWellFormedPin(const QString& hash)
{
    // \A and \z anchor the whole string, so a trailing newline or upper-case digits do not match.
    static const QRegularExpression form(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return form.match(hash).hasMatch();
}

SignatureCheck OsslsigncodeSignature::verify(const QString& path) const
{
    if (!isWellFormedPin(m_pin.leafSha256))
        return {false, QStringLiteral("No publisher certificate hash is configured")};
    const QFileInfo file(path);
    if (!file.isFile())
        return {false, QStringLiteral("No file to check at %1").arg(path)};

    QStringList arguments{QStringLiteral("verify"), QStringLiteral("-in"), file.absoluteFilePath()};
    if (!m_pin.caFile.isEmpty())
        arguments << QStringLiteral("-CAfile") << m_pin.caFile;
    arguments << QStringLiteral("-require-leaf-hash")
              << QStringLiteral("sha256:") + m_pin.leafSha256;

    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QString::fromLatin1(TOOL_PATH), arguments);
    if (!tool.waitForStarted(m_checkLimitMs))
        return {false, QStringLiteral("%1 could not be started: %2")
                           .arg(QString::fromLatin1(TOOL_PATH), tool.errorString())};
    if (!tool.waitForFinished(m_checkLimitMs)) {
        // The killed tool gets a bounded wait to exit before the QProcess leaves scope.
        tool.kill();
        tool.waitForFinished(KILL_WAIT_MS);
        return {false, QStringLiteral("The signature check did not end in time")};
    }
    const QByteArray output = tool.readAll();
    // A crash fails even with exit code 0, because the exit code alone is not trusted.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return {false, QStringLiteral("The signature check failed: %1").arg(lastLines(output))};
    return {true, QString()};
}

} // namespace os
} // namespace korvane
