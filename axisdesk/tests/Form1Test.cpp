#include "axisdesk/Form1.h"
#include "testing/WindowTest.h"
TEST(Placeholder, Builds) { SUCCEED(); }
