// Precompiled for the test programs: the library set and gtest.
#pragma once
#include "std.h"

#include <gtest/gtest.h>
