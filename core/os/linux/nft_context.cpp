/*
 * Runs nftables commands through one libnftables context that buffers output and errors for the
 * caller. deleteTable checks for the table with hasTable first and reports each outcome as a
 * SwitchResult built by result().
 */
#include "os/linux/nft_context.h"

#include <QList>

#include <cerrno>
#include <nftables/libnftables.h>

namespace korvane {
namespace os {

NftContext::NftContext() : m_ctx(nft_ctx_new(NFT_CTX_DEFAULT))
{
    if (m_ctx) {
        nft_ctx_buffer_output(m_ctx);
        nft_ctx_buffer_error(m_ctx);
    }
}

NftContext::~NftContext()
{
    if (m_ctx)
        nft_ctx_free(m_ctx);
}

bool NftContext::run(const QByteArray& commands, QByteArray& output, QString& error)
{
    const int rc = nft_run_cmd_from_buffer(m_ctx, commands.constData());
    output = nft_ctx_get_output_buffer(m_ctx);
    error = QString::fromUtf8(nft_ctx_get_error_buffer(m_ctx)).trimmed();
    // When the library fails without any message, the error names its return code, so a false
    // return always comes with a non-empty error.
    if (rc != 0 && error.isEmpty())
        error = QStringLiteral("libnftables failed (%1)").arg(rc);
    return rc == 0;
}

bool NftContext::hasTable(const QByteArray& name, QString& error)
{
    QByteArray output;
    if (!run("list tables inet", output, error))
        return false;
    for (const QByteArray& line : output.split('\n')) {
        // Whole trimmed lines are compared, so "inet x" matches "table inet x" but not a table
        // named "inet xy".
        if (line.trimmed() == QByteArray("table ") + name)
            return true;
    }
    return false;
}

SwitchResult NftContext::deleteTable(const QByteArray& name)
{
    if (!isOpen())
        return unavailable();
    QString error;
    if (!hasTable(name, error))
        return result(error.isEmpty() ? SwitchResult::NothingToDo : SwitchResult::Failed, error);
    QByteArray output;
    if (!run(QByteArray("delete table ") + name, output, error))
        return result(SwitchResult::Failed, error);
    return result(SwitchResult::Done);
}

SwitchResult NftContext::result(SwitchResult::Outcome outcome, const QString& detail, int code)
{
    SwitchResult r;
    r.outcome = outcome;
    r.detail = detail;
    r.code = code;
    return r;
}

SwitchResult NftContext::unavailable()
{
    return result(SwitchResult::Unavailable, QStringLiteral("libnftables context not created"),
                  ENOMEM);
}

} // namespace os
} // namespace korvane
