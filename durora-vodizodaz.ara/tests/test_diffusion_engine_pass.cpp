// One sampling pass of the engine.
#include <gtest/gtest.h>
