#pragma once

#include "os/linux/vici_message.h"

#include <QMap>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <thread>

/// A stand-in for charon's VICI socket on a Unix socket in a temporary folder, served by a
/// thread of its own.
class FakeViciServer
{
public:
    enum class Mode
    {
        /// Accepts connections and never answers.
        Silent,
        /// Answers every packet with a malformed segment.
        Garbage,
        /// Confirms event registrations and answers every command with `success = yes`;
        /// "initiate" first streams one "control-log" event.
        Respond,
        /// Answers like Respond, and holds one established SA of every connection asked for,
        /// whose peer is gone: a "terminate" that has charon wait for the peer's answer is never
        /// answered (the peer's time never runs out here); one that drops the SA without waiting
        /// ends it.
        DeadPeer,
    };

    explicit FakeViciServer(Mode mode);
    ~FakeViciServer();

    QString path() const;
    int connections() const { return m_connections; }
    /// The last request message of `command` received, decoded.
    korvane::os::ViciSection lastRequest(const QByteArray& command) const;
    /// Commands received, in order.
    QList<QByteArray> commands() const;
    /// "terminate" requests left waiting for the dead peer's answer.
    int peerWaits() const { return m_peerWaits; }

private:
    void serve();
    bool answer(int fd);

    Mode m_mode;
    QTemporaryDir m_dir;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_peerWaits{0};
    bool m_saDropped = false;
    mutable std::mutex m_mutex;
    QMap<QByteArray, korvane::os::ViciSection> m_requests;
    QList<QByteArray> m_commands;
    std::thread m_thread;
};
