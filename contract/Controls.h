#pragma once

#include "contract/Backend.h"
#include "contract/Device.h"
#include "contract/Error.h"

#include <QObject>
#include <QString>

#include <type_traits>

namespace kavlet {

// The window's dynamic control collection: makes a device object by ProgID and control name,
// as a child of the window, with its link from the active backend.
class Controls {
public:
    template <typename T>
    static T* Add(const QString& progId, const QString& name, QObject* window) {
        static_assert(std::is_base_of_v<Device, T>);
        if (progId != toQString(T::info().progId))
            throw DeviceError(progId, QStringLiteral("Invalid class string: %1").arg(progId));
        auto* device = new T(Backend::active().createLink(T::info(), name), window);
        device->setObjectName(name);
        return device;
    }
};

// Every device class of the library, and the one with a given ProgID (nullptr if none).
std::span<const ClassInfo* const> deviceClasses();
const ClassInfo* classByProgId(const QString& progId);

} // namespace kavlet
