#pragma once

#include <QString>
#include <memory>

namespace korvane {
namespace os {

/// Keeps a small secret of the current user at rest so that only that user can open it again.
class IDataProtection
{
public:
    enum class OpenStatus
    {
        Opened,       ///< the text was in protected form and opened
        NotProtected, ///< the text is not in protected form at all
        Failed,      ///< protected form, but it fails to open under a good key (damaged or foreign)
        KeyUnusable, ///< protected form, but the key is missing or not private: it may open later
    };

    struct OpenResult
    {
        OpenStatus status = OpenStatus::Failed;
        QString text;
    };

    virtual ~IDataProtection() = default;

    /// Protects a non-empty text; an empty result means it could not be protected.
    virtual QString protect(const QString& text) = 0;
    /// Opens a text made by protect(); the text itself comes back only with Opened.
    virtual OpenResult unprotect(const QString& stored) = 0;
};

/// The data protection of this platform for the current user.
std::unique_ptr<IDataProtection> makeDataProtection();

} // namespace os
} // namespace korvane
