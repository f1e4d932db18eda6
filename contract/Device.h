#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace kavlet {

// The common part of every device object: the members and events all classes share, and the
// typed calls through the link that the class objects are built from.
class Device : public QObject {
    Q_OBJECT

public:
    Device(const ClassInfo& cls, std::unique_ptr<DeviceLink> link, QObject* parent);
    ~Device() override;

    void Open();
    void Close();
    void SetOpenFlag(bool flag);
    int SerialNumber();
    QString DeviceName();
    bool IsAttached();
    int DeviceVersion();

    // The most of anything (motors, channels, axes) that a board of the family has, with
    // room to spare. A count read beyond it fails: it is a faulty board, not a size to build
    // a window for.
    static constexpr int MaxCount = 64;

    const ClassInfo& classInfo() const { return cls_; }
    QString progId() const { return toQString(cls_.progId); }

Q_SIGNALS:
    void OnAttach();
    void OnDetach();
    void OnError(const QString& Description, int SCODE);

protected:
    int getInt32(int dispid, std::optional<int> index = std::nullopt);
    double getDouble(int dispid, std::optional<int> index = std::nullopt);
    bool getBool(int dispid, std::optional<int> index = std::nullopt);
    QString getText(int dispid, std::optional<int> index = std::nullopt);
    // A count of motors, channels or axes: fails for one above MaxCount.
    int getCount(int dispid);
    void putValue(int dispid, std::optional<int> index, const QVariant& value);
    void callMethod(int dispid, const QVariantList& args = {});

    // A class's own events, already checked against its event table; throws DeviceError for
    // an argument that does not convert.
    virtual void dispatchEvent(const QString& event, const QVariantList& args);

    int intArg(const QVariantList& args, int i, const QString& event) const;
    double doubleArg(const QVariantList& args, int i, const QString& event) const;
    bool boolArg(const QVariantList& args, int i, const QString& event) const;
    QString textArg(const QVariantList& args, int i, const QString& event) const;

private:
    void deliver(const QString& event, const QVariantList& args);
    QVariant getConverted(int dispid, std::optional<int> index, ValueType type);
    [[noreturn]] void mismatch(const QString& what, ValueType type) const;

    const ClassInfo& cls_;
    std::unique_ptr<DeviceLink> link_;
};

} // namespace kavlet
