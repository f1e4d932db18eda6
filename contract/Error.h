#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace kavlet {

// A failure as the programs' error traps see it: where it came from and what went wrong.
class Error : public std::exception {
public:
    Error(QString source, QString description, int scode = -1);

    const QString& source() const { return source_; }
    const QString& description() const { return description_; }
    int scode() const { return scode_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString source_;
    QString description_;
    int scode_;
    QByteArray what_;
};

// A failed call on a library object; the source is the class's ProgID.
class DeviceError : public Error {
public:
    using Error::Error;
};

} // namespace kavlet
