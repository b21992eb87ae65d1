#pragma once

#include "os/firewall.h"

#include <QByteArray>
#include <QString>

struct nft_ctx;

namespace korvane {
namespace os {

/// One libnftables context with its output and errors captured. A buffer of commands runs as
/// one transaction: all of it or nothing.
class NftContext
{
public:
    NftContext();
    ~NftContext();
    NftContext(const NftContext&) = delete;
    NftContext& operator=(const NftContext&) = delete;

    bool isOpen() const { return m_ctx != nullptr; }

    /// Runs the commands; false with `error` set when libnftables refused them.
    bool run(const QByteArray& commands, QByteArray& output, QString& error);
    /// Whether the table `name` ("inet x") is loaded; false with `error` set when that could
    /// not be read.
    bool hasTable(const QByteArray& name, QString& error);
    /// Deletes the table `name` when it is loaded.
    SwitchResult deleteTable(const QByteArray& name);

    static SwitchResult result(SwitchResult::Outcome outcome, const QString& detail = QString(),
                               int code = 0);
    /// The outcome when no context could be made.
    static SwitchResult unavailable();

private:
    nft_ctx* m_ctx;
};

} // namespace os
} // namespace korvane
