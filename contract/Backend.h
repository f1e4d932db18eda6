#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QString>

#include <memory>

namespace kavlet {

// Makes the link behind each new device object. The simulator is the default; a test or the
// scenario runner may install another for as long as it runs.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                                   const QString& controlName) = 0;

    static Backend& active();
    // nullptr puts the simulator back.
    static void install(Backend* backend);
};

// Defined by the simulated boards (boards/).
Backend& simulatorBackend();

} // namespace kavlet
