// Sessions, rewinds and recurrent checkpoints on a fake sequence memory
// that refuses trims (as recurrent state does), and can fail a restore or
// the trim after it. The fake's state image is the token count it held, so
// a restore is checked by the count it brings back. Expected values come
// from the placement rules worked out by hand.
#include "stage_context.h"

#include <gtest/gtest.h>

#include <string.h>

namespace test_stage_checkpoints {

namespace {

struct FakeMemory {
    int32_t held              = 0;
    bool    refuse_trim       = true;  // a trim to 0 < p0 < held is refused
    bool    fail_restore      = false;
    bool    refuse_after      = false; // the trim that follows a restore is refused
    int32_t restored_overhang = 0;     // tokens a restore leaves above the checkpoint
    bool    restored          = false;
    int     cleared           = 0;

    static FakeMemory & of(void * u) { return *static_cast<FakeMemory *>(u); }

    seat_memory_ops ops() {
        seat_memory_ops o{};
        o.has_memory = [](void *) { return true; };
        o.pos_max    = [](void * u, int32_t) { return of(u).held - 1; };
        o.seq_rm     = [](void * u, int32_t, int32_t p0, int32_t) {
            FakeMemory & m = of(u);
            if (p0 == 0) {
                m.held = 0;
                ++m.cleared;
                return true;
            }
            if (p0 >= m.held) {
                return true;
            }
            if (m.restored ? m.refuse_after : m.refuse_trim) {
                return false;
            }
            m.held = p0;
            return true;
        };
        o.state_size = [](void *, int32_t, uint32_t) { return sizeof(int32_t); };
        o.state_get  = [](void * u, uint8_t * dst, size_t size, int32_t, uint32_t flags) -> size_t {
            EXPECT_EQ(flags, 1u);
            memcpy(dst, &of(u).held, sizeof(int32_t));
            return size;
        };
        o.state_set = [](void * u, const uint8_t * src, size_t size, int32_t, uint32_t) -> size_t {
            FakeMemory & m = of(u);
            if (m.fail_restore) {
                return 0;
            }
            memcpy(&m.held, src, sizeof(int32_t));
            m.held += m.restored_overhang;
            m.restored = true;
            return size;
        };
        o.user = this;
        return o;
    }
};

// A stage record with one active seat (epoch 1) and checkpoints on; its
// context pointer is never followed by these paths.
struct StageFixture : ::testing::Test {
    dudavo_context stage;
    FakeMemory     mem;
    int            dummy = 0;

    void SetUp() override {
        stage.ctx                        = reinterpret_cast<rodiv_context *>(&dummy);
        stage.seats[0].active            = true;
        stage.seats[0].epoch             = 1;
        stage.checkpoint_max             = 4;
        stage.checkpoint_spacing         = 0;
        stage.checkpoint_min_eval_tokens = 16;
    }

    // An evaluation of n tokens followed by the checkpoint step.
    void eval(int n) {
        mem.held += n;
        maybe_checkpoint_with(&stage, mem.ops(), n);
    }

    std::vector<int> positions() const {
        std::vector<int> p;
        for (const auto & c : stage.seats[0].checkpoints) {
            p.push_back(c.pos);
        }
        return p;
    }
};

TEST_F(StageFixture, ShortEvaluationsPinTheAnchor) {
    eval(512);
    eval(1);
    eval(1);
    eval(1);
    EXPECT_EQ(positions(), (std::vector<int>{ 512 }));
    EXPECT_EQ(stage.seats[0].checkpoint_anchor, 511);
}

TEST_F(StageFixture, NoCheckpointWhileWarmingUpOrOff) {
    stage.warming_up = true;
    eval(100);
    EXPECT_TRUE(positions().empty());
    stage.warming_up     = false;
    stage.checkpoint_max = 0;
    eval(100);
    EXPECT_TRUE(positions().empty());
}

TEST_F(StageFixture, FullListEvictsSecondOldest) {
    for (int i = 0; i < 6; ++i) {
        eval(100);
    }
    // capacity 4: 100 200 300 400, then 500 evicts 200, 600 evicts 300
    EXPECT_EQ(positions(), (std::vector<int>{ 100, 400, 500, 600 }));
}

TEST_F(StageFixture, RewindToCheckpointRestoresNewestAtOrBelow) {
    eval(100);
    eval(100);
    eval(100);
    int kept = -1;
    ASSERT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 250, 1, &kept), DUDAVO_OK) << dudavo_get_error();
    EXPECT_EQ(kept, 200);
    EXPECT_EQ(mem.held, 200);
    EXPECT_EQ(positions(), (std::vector<int>{ 100, 200 }));
    EXPECT_EQ(stage.seats[0].checkpoint_anchor, 250);
    // The checkpoint used stays for another rewind to the same count.
    mem.held     = 260;
    mem.restored = false;
    ASSERT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 250, 1, &kept), DUDAVO_OK);
    EXPECT_EQ(kept, 200);
}

TEST_F(StageFixture, RewindBelowEveryCheckpointFails) {
    eval(100);
    eval(100);
    int kept = -1;
    EXPECT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 50, 1, &kept), DUDAVO_ERR_FAILED);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(std::string(dudavo_get_error()),
              "rewind_to_checkpoint: recurrent state cannot be trimmed to 50 tokens and no checkpoint holds that many "
              "or fewer");
    EXPECT_TRUE(positions().empty());
}

// A failed restore or a failed trim after it leaves the memory in an unknown
// state: the seat is emptied and its generation ends, so the next
// evaluation asks for a new session instead of running on half a state.
TEST_F(StageFixture, FailedRestoreOrTrimEndsTheSeat) {
    struct C {
        const char * name;
        bool         fail_restore, refuse_after;
        const char * message;
    } cases[] = {
        { "restore fails", true, false, "rewind_to_checkpoint: restoring the checkpoint at 200 tokens failed" },
        { "trim after restore fails", false, true, "rewind_to_checkpoint: trimming attention KV to 200 tokens failed" },
    };
    for (const auto & c : cases) {
        SetUp();
        mem                   = FakeMemory();
        mem.fail_restore      = c.fail_restore;
        mem.refuse_after      = c.refuse_after;
        mem.restored_overhang = 7;
        stage.seats[0].checkpoints.clear();
        stage.seats[0].snapshots[3] = { 1, 2, 3 };
        eval(200);
        eval(100);
        int kept = -1;
        EXPECT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 250, 1, &kept), DUDAVO_ERR_FAILED) << c.name;
        EXPECT_EQ(std::string(dudavo_get_error()), c.message) << c.name;
        EXPECT_EQ(mem.held, 0) << c.name;
        EXPECT_GE(mem.cleared, 1) << c.name;
        EXPECT_FALSE(stage.seats[0].active) << c.name;
        EXPECT_TRUE(stage.seats[0].checkpoints.empty()) << c.name;
        EXPECT_TRUE(stage.seats[0].snapshots.empty()) << c.name;
        EXPECT_EQ(stage.seats[0].checkpoint_anchor, 0) << c.name;
        EXPECT_EQ(check_session(&stage, 1), DUDAVO_ERR_NO_SESSION) << c.name;
    }
}

TEST_F(StageFixture, PlainRewindRefusedKeepsCheckpoints) {
    eval(100);
    eval(100);
    EXPECT_EQ(rewind_state_with(&stage, mem.ops(), 150, 1), DUDAVO_ERR_FAILED);
    EXPECT_EQ(std::string(dudavo_get_error()), "rewind_state: rodiv_memory_seq_rm failed");
    EXPECT_EQ(positions(), (std::vector<int>{ 100, 200 }));
    EXPECT_EQ(mem.held, 200);
    mem.refuse_trim = false;
    EXPECT_EQ(rewind_state_with(&stage, mem.ops(), 150, 1), DUDAVO_OK);
    EXPECT_EQ(mem.held, 150);
    EXPECT_EQ(positions(), (std::vector<int>{ 100 }));
    EXPECT_EQ(stage.seats[0].checkpoint_anchor, 150);
}

TEST_F(StageFixture, RewindPastHeldCountReportsHeld) {
    mem.refuse_trim = false;
    eval(40);
    int kept = -1;
    ASSERT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 90, 1, &kept), DUDAVO_OK);
    EXPECT_EQ(kept, 40);
}

TEST_F(StageFixture, SessionChecks) {
    int kept = 0;
    EXPECT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 0, 2, &kept), DUDAVO_ERR_EPOCH);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval: session epoch mismatch");
    EXPECT_EQ(rewind_to_checkpoint_with(&stage, mem.ops(), 0, 1, nullptr), DUDAVO_ERR_INVALID);
    EXPECT_EQ(rewind_state_with(&stage, mem.ops(), -1, 1), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "rewind_state: n_keep must be >= 0");
    stage.seats[0].active = false;
    EXPECT_EQ(rewind_state_with(&stage, mem.ops(), 0, 1), DUDAVO_ERR_NO_SESSION);
    EXPECT_EQ(check_session(nullptr, 1), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "eval: invalid ctx");
}

TEST_F(StageFixture, UsageCountsSelectedSeatAndAll) {
    stage.seats.resize(2);
    stage.seats[1].active = true;
    stage.seats[1].epoch  = 1;
    eval(100);
    stage.seat_index = 1;
    mem.held         = 0;
    eval(50);
    eval(50);
    uint64_t seat = 0, all = 0;
    int32_t  count = 0;
    ASSERT_EQ(dudavo_recurrent_checkpoint_usage(&stage, &seat, &all, &count), DUDAVO_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(seat, 2 * sizeof(int32_t));
    EXPECT_EQ(all, 3 * sizeof(int32_t));
    EXPECT_EQ(dudavo_recurrent_checkpoint_usage(nullptr, &seat, &all, &count), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "recurrent_checkpoint_usage: context and outputs required");
}

} // namespace

}  // namespace test_stage_checkpoints
