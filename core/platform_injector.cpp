/*
 * Keeps one IPlatform alive for the injector's lifetime: both constructors leave m_platform
 * non-null, a null argument becoming a WindowsPlatform, so platform() always dereferences a live
 * object.
 */
#include "platform_injector.h"

#include "windows_platform.h"

namespace korvane {

PlatformInjector::PlatformInjector() : m_platform(new WindowsPlatform) {}

PlatformInjector::PlatformInjector(std::unique_ptr<IPlatform> platform)
    : m_platform(platform ? std::move(platform) : std::unique_ptr<IPlatform>(new WindowsPlatform))
{
}

PlatformInjector::~PlatformInjector() = default;

IPlatform& PlatformInjector::platform()
{
    return *m_platform;
}

} // namespace korvane
