// host_shared: one live object per key while a caller holds it, a fresh one
// after the last holder let go, one per key, a cache still usable after a
// factory failed, expired entries swept by any later call of the same
// instantiation, and one factory call when eight threads ask for a key at
// once. Each test uses value types of its own, since every instantiation's
// pool lives for the process.
#include <gtest/gtest.h>

#include "core/host_cache.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace test_host_cache {

struct Held {
    int serial;
};

template <int Tag> struct Item {
    int serial;
};

TEST(HostShared, EqualKeysShareOneObjectWhileHeld) {
    int  built   = 0;
    auto factory = [&]() { return std::make_shared<Item<1>>(Item<1>{ ++built }); };
    auto a       = host_shared<Item<1>, int>(7, factory);
    auto b       = host_shared<Item<1>, int>(7, factory);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(a.use_count(), 2);  // the pool holds no reference of its own
}

TEST(HostShared, TheLastReleaseEndsSharing) {
    int                      built   = 0;
    std::function<std::shared_ptr<Item<2>>()> factory = [&]() {
        return std::make_shared<Item<2>>(Item<2>{ ++built });
    };
    std::weak_ptr<Item<2>> first;
    {
        auto a = host_shared<Item<2>, int>(1, factory);
        first  = a;
        EXPECT_EQ(a->serial, 1);
    }
    EXPECT_TRUE(first.expired());  // destroyed with its last holder
    auto b = host_shared<Item<2>, int>(1, factory);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(b->serial, 2);
}

TEST(HostShared, DifferentKeysGetObjectsOfTheirOwn) {
    int  built   = 0;
    auto factory = [&]() { return std::make_shared<Item<3>>(Item<3>{ ++built }); };
    int  backend_a = 0, backend_b = 0;  // addresses as keys, like backends
    auto a = host_shared<Item<3>, int *>(&backend_a, factory);
    auto b = host_shared<Item<3>, int *>(&backend_b, factory);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(built, 2);
    EXPECT_EQ((host_shared<Item<3>, int *>(&backend_a, factory).get()), a.get());
    EXPECT_EQ(built, 2);
}

TEST(HostShared, AFailedFactoryLeavesTheCacheUsable) {
    int  calls = 0;
    auto throwing = [&]() -> std::shared_ptr<Item<4>> {
        ++calls;
        throw std::runtime_error("no tokenizer file");
    };
    EXPECT_THROW((host_shared<Item<4>, int>(0, throwing)), std::runtime_error);
    const std::function<std::shared_ptr<Item<4>>()> empty;
    EXPECT_THROW((host_shared<Item<4>, int>(0, empty)), std::bad_function_call);
    // the mutex was released and the next call builds again
    auto made = host_shared<Item<4>, int>(0, [&]() {
        ++calls;
        return std::make_shared<Item<4>>(Item<4>{ 9 });
    });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->serial, 9);
    EXPECT_EQ(calls, 2);
}

TEST(HostShared, ANullResultIsHandedBackAndBuiltAgainNextTime) {
    int  calls   = 0;
    auto nothing = [&]() -> std::shared_ptr<Item<5>> {
        ++calls;
        return nullptr;
    };
    EXPECT_EQ((host_shared<Item<5>, int>(3, nothing)), nullptr);
    EXPECT_EQ((host_shared<Item<5>, int>(3, nothing)), nullptr);
    EXPECT_EQ(calls, 2);
}

TEST(HostShared, ExpiredEntriesAreSweptByTheNextCallWhateverItsKey) {
    auto & entries = dv::host_cache_detail::pool<Item<6>, int>().entries;
    auto   factory = []() { return std::make_shared<Item<6>>(Item<6>{ 0 }); };
    {
        auto a = host_shared<Item<6>, int>(1, factory);
        auto b = host_shared<Item<6>, int>(2, factory);
        EXPECT_EQ(entries.size(), 2u);
    }
    EXPECT_EQ(entries.size(), 2u);  // expired, still listed
    auto c = host_shared<Item<6>, int>(3, factory);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, 3);
}

TEST(HostShared, EightThreadsAskingForOneKeyGetOneObject) {
    std::atomic<int> built{ 0 };
    auto             factory = [&]() {
        ++built;
        // long enough for the other threads to arrive while it builds
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_shared<Held>(Held{ 1 });
    };
    std::vector<std::shared_ptr<Held>> got(8);
    std::atomic<bool>                  go{ false };
    std::vector<std::thread>           threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i]() {
            while (!go.load()) {
                std::this_thread::yield();
            }
            got[i] = host_shared<Held, int>(42, factory);
        });
    }
    go = true;
    for (std::thread & t : threads) {
        t.join();
    }
    EXPECT_EQ(built.load(), 1);
    for (const auto & p : got) {
        EXPECT_EQ(p.get(), got[0].get());
    }
}

} // namespace test_host_cache
