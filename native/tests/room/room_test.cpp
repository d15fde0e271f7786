#include <gtest/gtest.h>
TEST(Room, Placeholder) { SUCCEED(); }
