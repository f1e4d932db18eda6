#pragma once

namespace kavlet::defaults {

// What a dictionary program's KavletDictionary reaches unless a test says otherwise: a real
// Redis server, through the dictionary link. Called once by main, before the window is made.
void installDictionaryDefaults();

} // namespace kavlet::defaults
