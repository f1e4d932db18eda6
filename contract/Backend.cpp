#include "contract/Backend.h"

#include "contract/Error.h"

namespace kavlet {

namespace {

// Before a program chose a backend, a device object cannot be made, and says why.
class NoBackend : public Backend {
public:
    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls, const QString&) override {
        throw DeviceError(toQString(cls.progId), QStringLiteral("No device backend is set up"));
    }
};

NoBackend none;
Backend* installed = nullptr;
Backend* fallback = nullptr;

} // namespace

Backend& Backend::active() {
    if (installed)
        return *installed;
    return fallback ? *fallback : none;
}

void Backend::install(Backend* backend) {
    installed = backend;
}

void Backend::setDefault(Backend* backend) {
    fallback = backend;
}

} // namespace kavlet
