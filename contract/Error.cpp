/*
 * Stores a failure's details, with a UTF-8 copy that backs what().
 */
#include "contract/Error.h"

namespace kavlet {

// what_ is built from the member, as the parameter has already been moved from.
Error::Error(QString source, QString description, int scode)
    : source_(std::move(source))
    , description_(std::move(description))
    , scode_(scode)
    , what_(description_.toUtf8()) {}

} // namespace kavlet
