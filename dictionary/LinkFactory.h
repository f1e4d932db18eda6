#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ConnectOptions.h"

#include <memory>

namespace kavlet::dictionary {

// A link that connects where the options say, whatever server the window names: behind
// sentinels, to a whole cluster, or to the one server of the URL.
std::unique_ptr<DictionaryLink> createConfiguredLink(const ConnectOptions& options);

} // namespace kavlet::dictionary
