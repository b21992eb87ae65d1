#pragma once

#include "i_platform.h"

#include <memory>

namespace korvane {

/// Creates and owns the program's one platform object.
class PlatformInjector
{
public:
    /// Holds a `WindowsPlatform` over this system's facilities.
    PlatformInjector();
    /// Holds the given platform (tests hand in their own), or a `WindowsPlatform` when null.
    explicit PlatformInjector(std::unique_ptr<IPlatform> platform);
    ~PlatformInjector();

    IPlatform& platform();

private:
    std::unique_ptr<IPlatform> m_platform;
};

} // namespace korvane
