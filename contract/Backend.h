#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QString>

#include <memory>

namespace kavlet {

// Makes the link behind each new device object. The library does not know what is behind a
// device: a program's start-up code sets the default (the simulated boards, say), and a test
// or the scenario runner may install another for as long as it runs.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                                   const QString& controlName) = 0;

    // The installed backend, else the default; with neither, making a device object fails.
    static Backend& active();
    // nullptr puts the default back.
    static void install(Backend* backend);
    // What active() gives when nothing is installed; nullptr for none.
    static void setDefault(Backend* backend);
};

} // namespace kavlet
