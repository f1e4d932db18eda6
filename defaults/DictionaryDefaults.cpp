/*
 * Sets a default link factory whose calls each give a new RedisDictionaryLink, owned by the
 * caller.
 */
#include "defaults/DictionaryDefaults.h"

#include "contract/DictionaryLink.h"
#include "dictionary/RedisDictionaryLink.h"

namespace kavlet::defaults {

void installDictionaryDefaults() {
    setDefaultDictionaryLinkFactory(
        [] { return std::make_unique<dictionary::RedisDictionaryLink>(); });
}

} // namespace kavlet::defaults
