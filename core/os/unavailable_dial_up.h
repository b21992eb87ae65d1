#pragma once

#include "os/dial_up.h"

namespace korvane {
namespace os {

/// The dial-up layer of a system that carries no dial-up tunnel of ours: supports no kind,
/// refuses every dial with the kind's failure text, and has nothing to hang up.
class UnavailableDialUp : public DialUp
{
public:
    bool supports(Kind kind) override;
    OperationResult disconnect() override;
    OperationResult connect(Kind kind, const QString& host, const QString& user,
                            const QString& password, const QString& sharedKey,
                            bool notAdmin) override;
};

} // namespace os
} // namespace korvane
