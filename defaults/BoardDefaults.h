#pragma once

namespace kavlet::defaults {

// What a board program's device objects reach unless a test says otherwise: a simulated
// board of each class, which kavlet-bench can reach through the bench server while the
// program runs. Called once by main, before the window is made.
void installBoardDefaults();

} // namespace kavlet::defaults
