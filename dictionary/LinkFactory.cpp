/*
 * Picks the link class from the options alone: a non-empty list of sentinels wins over the cluster
 * flag, and with neither set the plain Redis link is made.
 */
#include "dictionary/LinkFactory.h"

#include "dictionary/ClusterDictionaryLink.h"
#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/SentinelDictionaryLink.h"

namespace kavlet::dictionary {

std::unique_ptr<DictionaryLink> createConfiguredLink(const ConnectOptions& options) {
    if (!options.sentinels.isEmpty())
        return std::make_unique<SentinelDictionaryLink>(options);
    if (options.cluster)
        return std::make_unique<ClusterDictionaryLink>(options);
    return std::make_unique<RedisDictionaryLink>(options);
}

} // namespace kavlet::dictionary
