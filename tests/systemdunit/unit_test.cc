#include "internal/systemdunit/unit.h"

#include <gtest/gtest.h>
