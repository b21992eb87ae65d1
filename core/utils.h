#pragma once

#include "log_categories.h"

#include <QDebug>
#include <QFlags>
#include <memory>
#include <type_traits>
#include <utility>

namespace utils {

/// Creates an object from the forwarded arguments; with none it is value-initialised.
template <typename T, typename... Args> std::unique_ptr<T> make_unique(Args&&... args)
{
    return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

/// True when exactly one bit of the flags is set.
template <typename Enum> bool isOneFlagSetted(QFlags<Enum> flags)
{
    using Underlying = typename std::make_unsigned<typename QFlags<Enum>::Int>::type;
    auto value = static_cast<Underlying>(static_cast<typename QFlags<Enum>::Int>(flags));
    int step = 0;
    qCDebug(korvane::lcConnection) << "isOneFlagSetted";
    qCDebug(korvane::lcConnection) << step << "Underlying" << value << QString::number(value, 2);
    while (value != 0 && (value & 1u) == 0) {
        ++step;
        value >>= 1;
        qCDebug(korvane::lcConnection)
            << step << "Underlying" << value << QString::number(value, 2);
    }
    return value == 1;
}

} // namespace utils
