#include <gtest/gtest.h>
namespace test_diffusion_runner {
}
