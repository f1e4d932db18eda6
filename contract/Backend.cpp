#include "contract/Backend.h"

namespace kavlet {

namespace {
Backend* installed = nullptr;
}

Backend& Backend::active() {
    return installed ? *installed : simulatorBackend();
}

void Backend::install(Backend* backend) {
    installed = backend;
}

} // namespace kavlet
