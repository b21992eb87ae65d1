#include "shared_types.h"

// Registered once so the records can travel through queued signals and QVariant.
namespace {
const int registered = [] {
    qRegisterMetaType<OperationResult>("OperationResult");
    qRegisterMetaType<VpnServerInformation>("VpnServerInformation");
    qRegisterMetaType<IpGettingResult>("IpGettingResult");
    return 0;
}();
} // namespace
