// The single-instance objects under Wine: made for this user alone, and a
// mutex or event another account made first, or an object of another kind
// under its name, is not trusted: the start goes on and says why, instead of
// ending as "already running". Each case runs in a process of its own (the
// mutex is held for the process's life).
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "common/unique_handle_win32.hpp"
#include "instance_security_win32.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

using ::testing::HasSubstr;

std::wstring instance_name() {
    return L"Local\\velnor-bridge-" + process_user().text;
}

// An object of the instance's name made first by "another account": owned
// by LocalSystem, open to everyone.
UniqueHandle make_foreign(const std::wstring& name, bool mutex) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    UniqueHandle handle(mutex ? CreateMutexW(&attributes, FALSE, name.c_str())
                              : CreateEventW(&attributes, FALSE, FALSE, name.c_str()));
    LocalFree(descriptor);
    EXPECT_TRUE(handle);
    EXPECT_FALSE(owned_by(handle.get(), process_user()));
    return handle;
}

// A running bridge whose panel opens for every later start, counted.
AnotherStartHandler opening_handler(std::atomic<int>& starts) {
    return [&starts] {
        ++starts;
        return RunMode::OpenOutcome::Opened;
    };
}

TEST(SingleInstanceSecurity, ObjectsAreTheUsersAloneAndLaterStartsHandOver) {
    std::atomic<int> starts{0};
    const AnotherStartHandler handler = opening_handler(starts);
    const InstanceClaim first = claim_single_instance({}, handler);
    ASSERT_EQ(first.role, InstanceRole::First);
    EXPECT_EQ(first.detail, "");

    const ProcessUser user = process_user();
    for (const std::wstring suffix : {L"", L"-start", L"-opened", L"-refused", L"-stopping"}) {
        const std::wstring name = instance_name() + suffix;
        UniqueHandle object(suffix.empty()
                                ? OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str())
                                : OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str()));
        ASSERT_TRUE(object) << "cannot open " << std::string(name.begin(), name.end());
        EXPECT_TRUE(owned_by(object.get(), user));
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(object.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 1);  // the user's, nobody else's
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                             const_cast<unsigned char*>(user.sid.data())));
        LocalFree(descriptor);
    }

    const InstanceClaim later = claim_single_instance({}, handler);
    EXPECT_EQ(later.role, InstanceRole::HandedOver);
    EXPECT_EQ(later.outcome, HandOverOutcome::Opened);
    EXPECT_EQ(starts.load(), 1);
}

// The hold lets the mutex go and stops answering when it goes: the next
// start runs as the first, in this process as in another.
TEST(SingleInstanceSecurity, AHoldThatWentLetsTheNextStartRun) {
    std::atomic<int> starts{0};
    const AnotherStartHandler handler = opening_handler(starts);
    {
        const InstanceClaim first = claim_single_instance({}, handler);
        ASSERT_EQ(first.role, InstanceRole::First);
    }
    const InstanceClaim next = claim_single_instance({}, handler);
    EXPECT_EQ(next.role, InstanceRole::First) << next.detail;
    EXPECT_EQ(starts.load(), 0) << "a hold that went still answered";
}

TEST(SingleInstanceSecurity, ForeignMutexIsNotTakenForARunningBridge) {
    const UniqueHandle foreign = make_foreign(instance_name(), true);
    const InstanceClaim claim =
        claim_single_instance({}, [] { return RunMode::OpenOutcome::Opened; });
    EXPECT_NE(claim.role, InstanceRole::HandedOver);
    EXPECT_THAT(claim.detail, HasSubstr("belongs to another account"));
    EXPECT_THAT(claim.detail, HasSubstr("possible attack"));
}

TEST(SingleInstanceSecurity, ForeignEventIsNotUsed) {
    const UniqueHandle foreign = make_foreign(instance_name() + L"-start", false);
    const InstanceClaim claim =
        claim_single_instance({}, [] { return RunMode::OpenOutcome::Opened; });
    EXPECT_EQ(claim.role, InstanceRole::FirstUnreachable);
    EXPECT_THAT(claim.detail, HasSubstr("-start belongs to another account"));
}

// A name held by an object of another type (an event where the mutex goes,
// a mutex where an event goes) makes every create fail; that is not taken
// for a running bridge, and the start says so.
TEST(SingleInstanceSecurity, ObjectOfAnotherKindUnderTheMutexNameIsNotTrusted) {
    const UniqueHandle squatter(CreateEventW(nullptr, FALSE, FALSE, instance_name().c_str()));
    ASSERT_TRUE(squatter);
    const InstanceClaim claim =
        claim_single_instance({}, [] { return RunMode::OpenOutcome::Opened; });
    EXPECT_EQ(claim.role, InstanceRole::Unchecked);
    EXPECT_THAT(claim.detail, HasSubstr("is taken by an object of another kind"));
    EXPECT_THAT(claim.detail, HasSubstr("possible attack"));
}

TEST(SingleInstanceSecurity, ObjectOfAnotherKindUnderAnEventNameIsNotUsed) {
    const UniqueHandle squatter(
        CreateMutexW(nullptr, FALSE, (instance_name() + L"-opened").c_str()));
    ASSERT_TRUE(squatter);
    const InstanceClaim claim =
        claim_single_instance({}, [] { return RunMode::OpenOutcome::Opened; });
    EXPECT_EQ(claim.role, InstanceRole::FirstUnreachable);
    EXPECT_THAT(claim.detail, HasSubstr("-opened is taken by an object of another kind"));
}

}  // namespace
}  // namespace velnor
