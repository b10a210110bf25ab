#include <gtest/gtest.h>
namespace test_runner_memory {
}
