// The service manager's name rules and the driver references they take and give back, without a
// driver: every reference taken is given back exactly once, every death notice requested is
// cleared once, and a name goes with its holder.

#include "ServiceRegistry.h"

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using servicemanager::Commands;
using servicemanager::ServiceRegistry;
using Result = ServiceRegistry::AddResult;

// Replays the commands of each registry call into a small model of the driver as soon as the call
// returns. Tests go through add, find, died and list instead of using mRegistry directly: a
// command list not passed to record would leave mRefs and mDeathNotices out of step with the
// registry.
class ServiceRegistryTest : public testing::Test {
protected:
    // Tells the registry whether a holder's process is alive. Putting a pid in mDead makes the
    // answer false with no call to died, so a test can have a dead process whose death notice has
    // not arrived yet.
    ServiceRegistryTest() : mRegistry([this](pid_t pid) { return mDead.count(pid) == 0; }) {}

    Result add(const std::u16string& name, uint32_t handle, pid_t owner, int32_t priority = 8) {
        Commands commands;
        Result result = mRegistry.add(name, {handle, owner, 12, priority}, &commands);
        record(commands);
        return result;
    }
    const ServiceRegistry::Entry* find(const std::u16string& name) {
        Commands commands;
        const ServiceRegistry::Entry* entry = mRegistry.find(name, &commands);
        record(commands);
        return entry;
    }
    void died(uint32_t handle) {
        Commands commands;
        mRegistry.died(handle, &commands);
        record(commands);
    }
    std::vector<std::u16string> list(int32_t priority = 15) {
        Commands commands;
        auto names = mRegistry.list(priority, &commands);
        record(commands);
        return names;
    }
    // The driver's view: strong references and death notices per handle.
    void record(const Commands& commands) {
        // Commands are replayed in the order they were given, so order is checked as well as
        // count: a death request ahead of its acquire, or a clear after the last release, finds
        // mRefs at 0 and fails.
        for (const servicemanager::Command& c : commands) {
            const uint32_t h = c.handle;
            switch (c.op) {
                case servicemanager::Command::kAcquire:
                    ++mRefs[h];
                    break;
                case servicemanager::Command::kRequestDeath:
                    EXPECT_FALSE(mDeathNotices.count(h)) << "second death notice on handle " << h;
                    EXPECT_GT(mRefs[h], 0) << "a notice needs the handle held";
                    mDeathNotices.insert(h);
                    break;
                case servicemanager::Command::kClearDeath:
                    // erase returns how many elements it removed, so a clear with no notice
                    // outstanding gives 0 and fails.
                    EXPECT_TRUE(mDeathNotices.erase(h)) << "clearing a notice never asked for";
                    EXPECT_GT(mRefs[h], 0) << "the notice must be cleared while the handle exists";
                    break;
                case servicemanager::Command::kRelease:
                    EXPECT_GT(mRefs[h], 0) << "releasing a reference not held on handle " << h;
                    --mRefs[h];
                    break;
            }
        }
    }
    // The map's operator[] adds a 0 for a handle it has not seen, so a handle that was never
    // acquired reads as 0; this is also why the method cannot be const.
    int refs(uint32_t handle) { return mRefs[handle]; }

    std::set<pid_t> mDead;
    std::map<uint32_t, int> mRefs;
    std::set<uint32_t> mDeathNotices;
    ServiceRegistry mRegistry;
};

TEST_F(ServiceRegistryTest, NamesFollowTheRegistryRules) {
    const struct {
        std::u16string name;
        bool valid;
    } cases[] = {
            {u"volume.manager", true},
            {u"a", true},
            {std::u16string(96, u'x'), true},
            {std::u16string(97, u'x'), false},
            {u"", false},
            {u".hidden", false},
            {u"a/b", false},
            {u"caf\u00e9", false},
    };
    // The length limit is tried on both sides: 96 units pass and 97 do not. add must agree with
    // validName on each name. The accepted names share handle 5.
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceRegistry::validName(c.name), c.valid);
        EXPECT_EQ(add(c.name, 5, 100), c.valid ? Result::kAdded : Result::kBadName);
    }
}

TEST_F(ServiceRegistryTest, APublishedNameHoldsOneReferenceAndOneDeathNotice) {
    ASSERT_EQ(add(u"svc", 7, 100), Result::kAdded);
    ASSERT_NE(find(u"svc"), nullptr);
    EXPECT_EQ(find(u"svc")->handle, 7u);
    EXPECT_EQ(refs(7), 1);
    EXPECT_TRUE(mDeathNotices.count(7));
    EXPECT_EQ(find(u"other"), nullptr);
    // Published again by its holder: still one reference and one notice.
    ASSERT_EQ(add(u"svc", 7, 100), Result::kAdded);
    EXPECT_EQ(refs(7), 1);
    EXPECT_TRUE(mDeathNotices.count(7));
}

TEST_F(ServiceRegistryTest, OneObjectUnderTwoNamesHasOneDeathNoticeUntilItsLastNameGoes) {
    ASSERT_EQ(add(u"first", 7, 100), Result::kAdded);
    ASSERT_EQ(add(u"second", 7, 100), Result::kAdded);
    // One reference per name, so two names give 2, yet a single notice: a second request for
    // handle 7 would already have failed in record.
    EXPECT_EQ(refs(7), 2);
    // The holder publishes the same object again under the same name: nothing changes.
    ASSERT_EQ(add(u"second", 7, 100), Result::kAdded);
    EXPECT_EQ(refs(7), 2);
    EXPECT_TRUE(mDeathNotices.count(7));
    // The holder publishes another object under the first name: one reference goes, the notice
    // stays for the second name.
    ASSERT_EQ(add(u"first", 9, 100), Result::kAdded);
    EXPECT_EQ(refs(7), 1);
    EXPECT_TRUE(mDeathNotices.count(7));
    died(7);
    EXPECT_EQ(refs(7), 0);
    EXPECT_FALSE(mDeathNotices.count(7));
    EXPECT_EQ(find(u"second"), nullptr);
    ASSERT_NE(find(u"first"), nullptr);
}

TEST_F(ServiceRegistryTest, ALiveHoldersNameIsNotTakenOverButADeadOnesIs) {
    ASSERT_EQ(add(u"svc", 7, 100), Result::kAdded);
    // Owner 100 is not in mDead, so its name stands, and the refused add must leave no reference
    // on handle 8.
    EXPECT_EQ(add(u"svc", 8, 200), Result::kTaken);
    EXPECT_EQ(refs(8), 0);
    EXPECT_EQ(find(u"svc")->handle, 7u);

    mDead.insert(100);  // gone, its death notice not read yet
    EXPECT_EQ(add(u"svc", 8, 200), Result::kAdded);
    EXPECT_EQ(find(u"svc")->handle, 8u);
    EXPECT_EQ(refs(7), 0);
    EXPECT_FALSE(mDeathNotices.count(7));
    died(7);  // the late notice changes nothing
    EXPECT_EQ(find(u"svc")->handle, 8u);
}

TEST_F(ServiceRegistryTest, AGoneHoldersNamesAreNeitherFoundNorListed) {
    ASSERT_EQ(add(u"a", 1, 100), Result::kAdded);
    ASSERT_EQ(add(u"b", 2, 200), Result::kAdded);
    ASSERT_EQ(add(u"c", 3, 100), Result::kAdded);
    mDead.insert(100);
    // No call to died here: the predicate alone makes list and find drop what pid 100 held, giving
    // back its references and notices.
    EXPECT_EQ(list(), (std::vector<std::u16string>{u"b"}));
    EXPECT_EQ(find(u"a"), nullptr);
    EXPECT_EQ(refs(1) + refs(3), 0);
    EXPECT_TRUE(mDeathNotices == std::set<uint32_t>{2});
}

TEST_F(ServiceRegistryTest, ListingFiltersByDumpPriorityInNameOrder) {
    ASSERT_EQ(add(u"zeta", 1, 100, 1), Result::kAdded);
    ASSERT_EQ(add(u"alpha", 2, 100, 8), Result::kAdded);
    ASSERT_EQ(add(u"mid", 3, 100, 9), Result::kAdded);
    EXPECT_EQ(list(15), (std::vector<std::u16string>{u"alpha", u"mid", u"zeta"}));
    // The priority works as a bit mask: 9 is 8 + 1, so mid matches 1 along with zeta, while
    // alpha's 8 does not. None of 1, 8 and 9 has bit 2.
    EXPECT_EQ(list(1), (std::vector<std::u16string>{u"mid", u"zeta"}));
    EXPECT_EQ(list(2), (std::vector<std::u16string>{}));
}

}  // namespace
