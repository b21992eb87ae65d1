#include "os/linux/linux_network_switch.h"

#include <QByteArray>
#include <QDebug>

#include <cerrno>
#include <nftables/libnftables.h>

namespace korvane {
namespace os {

namespace {

const char tableName[] = "inet korvane_killswitch";

/// Re-creating the table in the same transaction makes the load all-or-nothing.
const char cutRuleset[] = "add table inet korvane_killswitch\n"
                          "delete table inet korvane_killswitch\n"
                          "table inet korvane_killswitch {\n"
                          "  chain input {\n"
                          "    type filter hook input priority filter - 10; policy drop;\n"
                          "    iif \"lo\" accept\n"
                          "  }\n"
                          "  chain forward {\n"
                          "    type filter hook forward priority filter - 10; policy drop;\n"
                          "  }\n"
                          "  chain output {\n"
                          "    type filter hook output priority filter - 10; policy drop;\n"
                          "    oif \"lo\" accept\n"
                          "  }\n"
                          "}\n";

/// One libnftables context with its output and errors captured.
class Nft
{
public:
    Nft() : m_ctx(nft_ctx_new(NFT_CTX_DEFAULT))
    {
        if (m_ctx) {
            nft_ctx_buffer_output(m_ctx);
            nft_ctx_buffer_error(m_ctx);
        }
    }
    ~Nft()
    {
        if (m_ctx)
            nft_ctx_free(m_ctx);
    }
    Nft(const Nft&) = delete;
    Nft& operator=(const Nft&) = delete;

    bool isOpen() const { return m_ctx != nullptr; }

    /// Runs the commands; false with `error` set when libnftables refused them.
    bool run(const char* commands, QByteArray& output, QString& error)
    {
        const int rc = nft_run_cmd_from_buffer(m_ctx, commands);
        output = nft_ctx_get_output_buffer(m_ctx);
        error = QString::fromUtf8(nft_ctx_get_error_buffer(m_ctx)).trimmed();
        if (rc != 0 && error.isEmpty())
            error = QStringLiteral("libnftables failed (%1)").arg(rc);
        return rc == 0;
    }

    /// Whether our table is loaded; false with `error` set when that could not be read.
    bool hasOurTable(QString& error)
    {
        QByteArray output;
        if (!run("list tables inet", output, error))
            return false;
        for (const QByteArray& line : output.split('\n')) {
            if (line.trimmed() == QByteArray("table ") + tableName)
                return true;
        }
        return false;
    }

private:
    nft_ctx* m_ctx;
};

SwitchResult result(SwitchResult::Outcome outcome, const QString& detail = QString(), int code = 0)
{
    SwitchResult r;
    r.outcome = outcome;
    r.detail = detail;
    r.code = code;
    return r;
}

SwitchResult unavailable()
{
    return result(SwitchResult::Unavailable, QStringLiteral("libnftables context not created"),
                  ENOMEM);
}

} // namespace

SwitchResult LinuxNetworkSwitch::cut()
{
    Nft nft;
    if (!nft.isOpen())
        return unavailable();
    QString error;
    if (nft.hasOurTable(error))
        return result(SwitchResult::NothingToDo);
    if (!error.isEmpty())
        return result(SwitchResult::Failed, error);
    QByteArray output;
    if (!nft.run(cutRuleset, output, error))
        return result(SwitchResult::Failed, error);
    return result(SwitchResult::Done);
}

SwitchResult LinuxNetworkSwitch::restore()
{
    Nft nft;
    if (!nft.isOpen())
        return unavailable();
    QString error;
    if (!nft.hasOurTable(error))
        return result(error.isEmpty() ? SwitchResult::NothingToDo : SwitchResult::Failed, error);
    QByteArray output;
    if (!nft.run(QByteArray(QByteArray("delete table ") + tableName).constData(), output, error))
        return result(SwitchResult::Failed, error);
    return result(SwitchResult::Done);
}

bool LinuxNetworkSwitch::isCut()
{
    Nft nft;
    QString error;
    const bool cut = nft.isOpen() && nft.hasOurTable(error);
    if (!error.isEmpty())
        qWarning() << "Network switch state unreadable:" << error;
    return cut;
}

} // namespace os
} // namespace korvane
