// Without libsoxr: the loader is pointed at a name that does not exist
// before its first use, so every call falls back to linear interpolation and
// logs why. A process of its own, so the library stays visible to the
// other tests.
#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "framework/audio/resample.h"
#include "framework/debug/logging.h"

using namespace engine::audio;

TEST(ResampleSoxrMissing, FallsBackToLinearAndLogs) {
    test_hooks::set_soxr_library_names({"libsoxr-that-is-not-installed.so.0"});
    audio_test::ScratchDir dir;
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    SoxrResampleOptions mix;
    mix.context = "audio mix";
    mix.fallback_name = "linear resampling";
    const std::vector<float> x = {0, 1, 2};
    EXPECT_EQ(resample_mono_soxr_or_linear(x, 8000, 8000, mix), x);  // equal rates: no library, no line
    EXPECT_EQ(resample_mono_soxr_or_linear(x, 2, 4, mix), resample_mono_linear(x, 2, 4));
    EXPECT_FALSE(try_resample_mono_soxr(x, 2, 4, mix).has_value());
    engine::debug::reset_logging();
    const std::string line =
        "[warning][audio.resample.soxr] audio mix libsoxr resampling unavailable; falling back to linear resampling: "
        "library was not found\n";
    EXPECT_EQ(audio_test::read_bytes(dir / "log.txt"), line + line);
}
