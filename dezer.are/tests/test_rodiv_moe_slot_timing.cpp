// The slot timing switch, in a process of its own (read once per process):
// with RODIV_MOE_SLOT_TIMING set the runtime says so and accounts each
// operator call's bookkeeping time and the gap since the previous call; the
// switch stays on when the variable goes away. RODIV_MOE_DIRECT_IO only
// reports that reads stay cached.
#include "rodiv_test_moe_slot.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

namespace test_rodiv_moe_slot_timing {

using rodiv_test::MoeKit;
using rodiv_test::RodivLogCapture;

TEST(MoeSlotTiming, BookAndGapTimesOfEachCall) {
    setenv("RODIV_MOE_SLOT_TIMING", "1", 1);
    setenv("RODIV_MOE_DIRECT_IO", "yes", 1);
    MoeKit kit;
    ASSERT_NE(kit.load(4), nullptr);
    RodivLogCapture        cap;
    rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0);
    unsetenv("RODIV_MOE_SLOT_TIMING");
    unsetenv("RODIV_MOE_DIRECT_IO");
    const std::string log = cap.text(DADE_LOG_LEVEL_INFO);
    EXPECT_NE(log.find("MoE slot timing: RODIV_MOE_SLOT_TIMING records bookNs and gapNs\n"), std::string::npos);
    EXPECT_NE(log.find("MoE expert reads: RODIV_MOE_DIRECT_IO set, but this platform has no O_DIRECT; reads stay "
                       "cached\n"),
              std::string::npos);
    EXPECT_TRUE(moe_slot_timing());
    EXPECT_FALSE(moe_direct_io());

    void * ud = &rt.internals()->userdata[0];
    for (int i = 0; i < 3; ++i) {
        dade_tensor * in  = kit.ids(2, { i, i + 4 });
        dade_tensor * out = kit.ids(2, { 0, 0 });
        rodiv_moe_slot_runtime::map_custom(out, in, 1, 2, ud);  // not thread 0: nothing
        rodiv_moe_slot_runtime::map_custom(out, in, 0, 2, ud);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const rodiv_moe_slot_counters c = rt.counters();
    EXPECT_EQ(c.timing_calls, 3);
    EXPECT_GE(c.gap_ns, 2 * 2000000);
    EXPECT_GT(c.book_ns, 0);
    EXPECT_GE(c.process_ns, c.install_ns);
    EXPECT_EQ(c.misses, 6);
}

} // namespace test_rodiv_moe_slot_timing
