// The notifier protocol in one process: the proxy's requests and the stub's replies byte for
// byte against layouts built independently of the code under test, the stub's dispatch and
// checks, asInterface, the wrapper, and who keeps whom alive.
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierWapper.h>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingNotifier.h"
#include "VolumeTexts.h"
#include "WireBytes.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::wp;
using volume::BnVolumeManagerNotifier;
using volume::BpVolumeManagerNotifier;
using volume::IVolumeManagerNotifier;
using volume::VolumeItf;
using volume::VolumeManagerNotifierItf;
using volume::VolumeManagerNotifierWapper;
using volume::test::bytesOf;
using volume::test::load;
using volume::test::RecordingNotifier;
using volume::test::textsOf;
using volume::test::WireBytes;

// Written out here instead of being taken from IVolumeManagerNotifier::descriptor, so a change to
// the production constant makes the byte comparisons and the descriptor test fail.
constexpr char kDescriptor[] = "volume.VolumeManagerNotifier";

// The eight texts in the order they travel in a parcel. All differ from one another, so two
// swapped fields change both the request bytes and the decoded texts.
const std::vector<std::string> kEight = {"sda1",          "1234-ABCD", "DATA",      "vfat",
                                         "/storage/sda1", "/dev/sda1", "/mnt/sda1", "/dev/sda"};

// The call inside must stay qualified: the unqualified name would find this function, which takes
// no argument, and hide the helper.
sp<VolumeItf> makeVolume() {
    return volume::test::makeVolume(kEight);
}

// Stands for a binder of another process: captures each request and answers with chosen reply
// values and status. Not a notifier stub, so asInterface() gives a proxy for it.
class FakeRemote : public android::BBinder {
public:
    // Holds a copy of the parcel's bytes, because onTransact gets the Parcel by reference and the
    // tests look at the request after the transaction has ended.
    struct Request {
        uint32_t code;
        uint32_t flags;
        std::vector<uint8_t> bytes;
    };

    // Grows by one entry per transaction and is not cleared here. The tests make a new remote for
    // each call, so requests[0] is the request of that call.
    std::vector<Request> requests;
    // Written to the reply in this order. An empty list leaves the reply untouched, as with a peer
    // that died before it could answer.
    std::vector<int32_t> replyValues;
    // Independent of replyValues, so a test can return an error status together with data and
    // check which of the two the proxy believes.
    status_t status = android::NO_ERROR;

protected:
    // Answers whatever code arrives without checking the token and without passing anything on to
    // BBinder::onTransact, so a wrong request is recorded for comparison instead of being refused.
    // When replyValues is not empty, reply must not be null.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        requests.push_back({code, flags, bytesOf(data)});
        for (int32_t value : replyValues) reply->writeInt32(value);
        return status;
    }
};

// A notifier stub that believes it implements another interface, so that it rejects the
// notifier's own token.
class ForeignStub : public BnVolumeManagerNotifier {
public:
    using BnVolumeManagerNotifier::BnVolumeManagerNotifier;
    // Hands out a reference, so the string has to be a member that lives as long as the stub; a
    // local one would dangle.
    const String16& getInterfaceDescriptor() const override { return mForeign; }

private:
    const String16 mForeign{"volume.VolumeManager"};
};

// ---- the proxy's requests and how it reads replies ----

struct ProxyCall {
    // One operation together with the transaction expected from it. `call` takes the interface,
    // not the proxy class, so the same entry can also drive a stub directly, as the round-trip
    // test does.
    const char* name;
    std::function<int(IVolumeManagerNotifier&)> call;
    uint32_t code;
    WireBytes request;
};

// The attach and detach lambdas capture the volume's strong pointer by value, which keeps the
// volume alive after this function returns. In the request bytes a negative int appears as its
// two's complement, so -1 is written as 0xffffffff.
std::vector<ProxyCall> proxyCalls() {
    sp<VolumeItf> volume = makeVolume();
    return {
            {"onEvent(max, -1)",
             [](IVolumeManagerNotifier& n) { return n.onEvent(0xffffffffu, -1); }, 1,
             WireBytes().token(kDescriptor).int32(0xffffffff).int32(0xffffffff)},
            {"onEvent(7, 9)", [](IVolumeManagerNotifier& n) { return n.onEvent(7, 9); }, 1,
             WireBytes().token(kDescriptor).int32(7).int32(9)},
            {"attach", [volume](IVolumeManagerNotifier& n) { return n.attach(volume); }, 2,
             WireBytes().token(kDescriptor).strings(kEight)},
            {"detach", [volume](IVolumeManagerNotifier& n) { return n.detach(volume); }, 3,
             WireBytes().token(kDescriptor).strings(kEight)},
    };
}

// FakeRemote offers no local interface, so asInterface wraps it in a proxy and each call has to
// cross onTransact, where the request is captured.
TEST(NotifierProxy, SendsOneSynchronousRequestPerCallInTheWireLayout) {
    for (const ProxyCall& c : proxyCalls()) {
        SCOPED_TRACE(c.name);
        sp<FakeRemote> remote = sp<FakeRemote>::make();
        // A non-zero result, because 0 is also what the proxy returns when a call fails and would
        // not prove that the reply was read.
        remote->replyValues = {-5};
        sp<IVolumeManagerNotifier> proxy = IVolumeManagerNotifier::asInterface(remote);
        EXPECT_EQ(-5, c.call(*proxy));
        // Fatal on purpose: the lines below index requests[0], which does not exist if nothing was
        // sent.
        ASSERT_EQ(1u, remote->requests.size());
        EXPECT_EQ(c.code, remote->requests[0].code);
        // No flag bits means no FLAG_ONEWAY, so the caller waits for the reply that carries the
        // result.
        EXPECT_EQ(0u, remote->requests[0].flags);
        EXPECT_EQ(c.request.bytes(), remote->requests[0].bytes);
    }
}

// Shows that a caller cannot tell a failed transaction from an operation that returned 0: both
// come back as 0.
TEST(NotifierProxy, ReturnsTheReplysFirstInt32AndZeroWhenTheCallFailed) {
    struct Case {
        const char* name;
        std::vector<int32_t> reply;
        status_t status;
        int expected;
    };
    // The second row holds the reply format in place. With {0, -5} the proxy must return 0, the
    // first value; a proxy that skipped a leading exception code would return -5. The last row
    // shows that the status is checked before the data: -5 is in the reply, yet 0 is expected.
    const Case cases[] = {
            {"result alone", {-5}, android::NO_ERROR, -5},
            {"no exception code in front", {0, -5}, android::NO_ERROR, 0},
            {"dead peer", {}, android::DEAD_OBJECT, 0},
            {"rejected token", {}, android::PERMISSION_DENIED, 0},
            {"error status with data", {-5}, android::UNKNOWN_TRANSACTION, 0},
    };
    // Five replies against four calls, each pair with its own remote, so all three operations are
    // held to the same reply rule.
    for (const Case& c : cases) {
        for (const ProxyCall& p : proxyCalls()) {
            SCOPED_TRACE(std::string(c.name) + " / " + p.name);
            sp<FakeRemote> remote = sp<FakeRemote>::make();
            remote->replyValues = c.reply;
            remote->status = c.status;
            sp<IVolumeManagerNotifier> proxy = IVolumeManagerNotifier::asInterface(remote);
            EXPECT_EQ(c.expected, p.call(*proxy));
        }
    }
}

// ---- the stub's dispatch ----

struct StubRequest {
    // One raw request and what the handler should receive from it. The attach and detach rows
    // expect 0 for eventCode and eventValue, since those operations carry neither.
    const char* name;
    uint32_t code;
    WireBytes request;
    std::string operation;  // what the handler should see
    unsigned int eventCode;
    int eventValue;
};

// Skips the proxy and feeds hand-built bytes to the stub, so an error made alike in the proxy's
// writing and the stub's reading cannot cancel itself out.
TEST(NotifierStub, DecodesEachRequestCallsItsHandlerOnceAndRepliesWithTheResultAlone) {
    // The second event row uses two different values, 3 and -40, so reading the fields in the
    // wrong order would show.
    const StubRequest requests[] = {
            {"onEvent(max, -1)", 1,
             WireBytes().token(kDescriptor).int32(0xffffffff).int32(0xffffffff), "onEvent",
             0xffffffffu, -1},
            {"onEvent code then value", 1, WireBytes().token(kDescriptor).int32(3).int32(-40),
             "onEvent", 3u, -40},
            {"attach", 2, WireBytes().token(kDescriptor).strings(kEight), "attach", 0, 0},
            {"detach", 3, WireBytes().token(kDescriptor).strings(kEight), "detach", 0, 0},
    };
    for (const StubRequest& r : requests) {
        SCOPED_TRACE(r.name);
        sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
        sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
        Parcel data, reply;
        load(data, r.request);
        EXPECT_EQ(android::NO_ERROR, stub->transact(r.code, data, &reply, 0));
        // Compares the whole reply, not just its first value: it must be the four bytes of -5,
        // with no exception code before it and nothing after it.
        EXPECT_EQ(WireBytes().int32(static_cast<uint32_t>(-5)).bytes(), bytesOf(reply));

        ASSERT_EQ(1u, handler->calls.size());
        const RecordingNotifier::Call& call = handler->calls[0];
        EXPECT_EQ(r.operation, call.operation);
        EXPECT_EQ(r.eventCode, call.code);
        EXPECT_EQ(r.eventValue, call.value);
        // Only attach and detach carry a volume. The null check is fatal because the next line
        // dereferences the pointer.
        if (r.operation != "onEvent") {
            ASSERT_NE(nullptr, call.volume.get());
            EXPECT_EQ(kEight, textsOf(*call.volume));
        }
    }
}

// Parcel's plain read calls return 0 or an empty string once the data has run out, and the stub
// passes these on instead of reporting an error. A shorter request therefore still reaches the
// handler and returns NO_ERROR.
TEST(NotifierStub, ShortRequestsReadMissingFieldsAsZeroAndEmpty) {
    sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(1);
    sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
    Parcel event, attach, reply;
    // Ends after the event code 9, so the value is read past the end and comes out as 0.
    load(event, WireBytes().token(kDescriptor).int32(9));
    // Two of the eight texts are present; the other six are expected to be empty.
    load(attach, WireBytes().token(kDescriptor).strings({"a", "b"}));
    EXPECT_EQ(android::NO_ERROR, stub->transact(1, event, &reply, 0));
    EXPECT_EQ(android::NO_ERROR, stub->transact(2, attach, &reply, 0));

    ASSERT_EQ(2u, handler->calls.size());
    EXPECT_EQ(9u, handler->calls[0].code);
    EXPECT_EQ(0, handler->calls[0].value);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "", "", "", "", "", ""}),
              textsOf(*handler->calls[1].volume));
}

TEST(NotifierStub, ForeignOrMissingTokenIsDeniedWithoutCallingTheHandler) {
    // A different interface name, a name one character short, the right name behind header words
    // written by hand, and no data at all. The second guards against a prefix comparison, the
    // third against a check that looks at the name alone.
    const WireBytes requests[] = {
            WireBytes().token("volume.VolumeManager").int32(1).int32(2),
            WireBytes().token("volume.VolumeManagerNotifie").strings(kEight),
            WireBytes().int32(0x80000000).int32(0xffffffff).int32(0x54535953).string16(kDescriptor),
            WireBytes(),
    };
    // Runs all three operation codes against each bad request, since a token check missing from
    // one branch of the dispatch would open just that operation.
    for (uint32_t code : {1u, 2u, 3u}) {
        for (const WireBytes& request : requests) {
            SCOPED_TRACE(code);
            sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
            sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
            Parcel data, reply;
            load(data, request);
            EXPECT_EQ(android::PERMISSION_DENIED, stub->transact(code, data, &reply, 0));
            // An empty reply shows that the refusal comes before any result is written; the
            // handler's -5 would otherwise be here.
            EXPECT_EQ(0u, reply.dataSize());
            EXPECT_TRUE(handler->calls.empty());
        }
    }
}

// Joins two rules tested apart above: the stub refuses the token, and the proxy turns the failed
// transaction into 0. The handler would answer -5, so a 0 here cannot be its result.
TEST(NotifierStub, ProxyCallThatTheStubDeniesReturnsZero) {
    for (const ProxyCall& p : proxyCalls()) {
        SCOPED_TRACE(p.name);
        sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
        sp<ForeignStub> stub = sp<ForeignStub>::make(handler);
        // Made directly: asInterface would hand back the local stub itself.
        sp<BpVolumeManagerNotifier> proxy = sp<BpVolumeManagerNotifier>::make(stub);
        EXPECT_EQ(0, p.call(*proxy));
        EXPECT_TRUE(handler->calls.empty());
    }
}

// The stub must pass codes it does not know to its base class instead of answering them itself, or
// the standard binder transactions would stop working on it.
TEST(NotifierStub, OtherCodesGoToTheBinderBase) {
    struct Case {
        uint32_t code;
        status_t status;
        WireBytes reply;
    };
    // The operations use codes 1 to 3, so 4 and 0 are the nearest neighbours on either side.
    // INTERFACE_TRANSACTION is answered by the binder base with the stub's descriptor, a bare
    // string without a token.
    const Case cases[] = {
            {4, android::UNKNOWN_TRANSACTION, WireBytes()},
            {0, android::UNKNOWN_TRANSACTION, WireBytes()},
            {0x00ffffff, android::UNKNOWN_TRANSACTION, WireBytes()},
            {IBinder::INTERFACE_TRANSACTION, android::NO_ERROR, WireBytes().string16(kDescriptor)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
        sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
        Parcel data, reply;
        // Carries a valid token and two integers, so a refusal can be due to the code alone and
        // not to a malformed request.
        load(data, WireBytes().token(kDescriptor).int32(1).int32(2));
        EXPECT_EQ(c.status, stub->transact(c.code, data, &reply, 0));
        EXPECT_EQ(c.reply.bytes(), bytesOf(reply));
        EXPECT_TRUE(handler->calls.empty());
    }
}

// Makes the same call twice on one stub, first directly and then through a proxy, so calls[0] is
// the local path and calls[1] the path through parcels.
TEST(NotifierStub, ResultTravelsUnchangedThroughProxyParcelsStubAndHandler) {
    for (const ProxyCall& p : proxyCalls()) {
        SCOPED_TRACE(p.name);
        sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
        sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
        EXPECT_EQ(-5, p.call(*stub));  // the stub's own operation
        // Constructed directly, because asInterface would return the stub and the parcels would be
        // bypassed.
        sp<BpVolumeManagerNotifier> proxy = sp<BpVolumeManagerNotifier>::make(stub);
        EXPECT_EQ(-5, p.call(*proxy));  // through parcels and onTransact
        ASSERT_EQ(2u, handler->calls.size());
        // Null for the onEvent entries, which have no volume to compare.
        if (handler->calls[1].volume != nullptr) {
            // A volume that went through parcels arrives as a new record with the same texts.
            EXPECT_NE(handler->calls[0].volume.get(), handler->calls[1].volume.get());
            EXPECT_EQ(kEight, textsOf(*handler->calls[1].volume));
        }
    }
}

// ---- asInterface ----

TEST(NotifierInterface, AsInterfaceGivesNullTheLocalStubOrANewProxy) {
    // A null binder gives a null interface, not a proxy around nothing, so callers can test the
    // result.
    EXPECT_EQ(nullptr, IVolumeManagerNotifier::asInterface(nullptr).get());

    sp<BnVolumeManagerNotifier> stub =
            sp<BnVolumeManagerNotifier>::make(sp<RecordingNotifier>::make(0));
    // The cast makes both sides pointers to the same base, since the interface part of a stub may
    // lie at another address than the stub itself.
    EXPECT_EQ(static_cast<IVolumeManagerNotifier*>(stub.get()),
              IVolumeManagerNotifier::asInterface(stub).get());

    // Both conversions use one binder, yet two proxies are expected: proxies are not cached, so
    // their addresses cannot serve as the identity of the remote. The binder from asBinder can, as
    // the last check shows.
    sp<FakeRemote> remote = sp<FakeRemote>::make();
    sp<IVolumeManagerNotifier> first = IVolumeManagerNotifier::asInterface(remote);
    sp<IVolumeManagerNotifier> second = IVolumeManagerNotifier::asInterface(remote);
    EXPECT_NE(nullptr, dynamic_cast<BpVolumeManagerNotifier*>(first.get()));
    EXPECT_NE(nullptr, dynamic_cast<BpVolumeManagerNotifier*>(second.get()));
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(remote.get(), IVolumeManagerNotifier::asBinder(first).get());
}

TEST(NotifierInterface, BothSidesNameTheDescriptor) {
    sp<BnVolumeManagerNotifier> stub =
            sp<BnVolumeManagerNotifier>::make(sp<RecordingNotifier>::make(0));
    // FakeRemote does not override its descriptor, so the name the proxy reports must come from
    // the interface class and not from the remote.
    sp<IVolumeManagerNotifier> proxy = sp<BpVolumeManagerNotifier>::make(sp<FakeRemote>::make());
    EXPECT_EQ(String16(kDescriptor), IVolumeManagerNotifier::descriptor);
    EXPECT_EQ(String16(kDescriptor), stub->getInterfaceDescriptor());
    EXPECT_EQ(String16(kDescriptor), proxy->getInterfaceDescriptor());
}

// ---- the wrapper ----

TEST(NotifierWrapper, AroundARemoteBinderSendsEachCallAsOneTransaction) {
    // Declared ahead of the cases because their lambdas capture it by reference; it has to outlive
    // the loop that calls them.
    sp<VolumeItf> volume = makeVolume();
    struct Case {
        const char* name;
        std::function<int(VolumeManagerNotifierItf&)> call;
        uint32_t code;
        WireBytes request;
    };
    // The calls go through VolumeManagerNotifierItf, the interface that wrapper users see, while
    // the bytes must equal those of a bare proxy. For onEvent, -2 is written as 0xfffffffe.
    const Case cases[] = {
            {"attach", [&](VolumeManagerNotifierItf& n) { return n.attach(volume); }, 2,
             WireBytes().token(kDescriptor).strings(kEight)},
            {"detach", [&](VolumeManagerNotifierItf& n) { return n.detach(volume); }, 3,
             WireBytes().token(kDescriptor).strings(kEight)},
            {"onEvent", [](VolumeManagerNotifierItf& n) { return n.onEvent(0x80000001u, -2); }, 1,
             WireBytes().token(kDescriptor).int32(0x80000001).int32(0xfffffffe)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<FakeRemote> remote = sp<FakeRemote>::make();
        remote->replyValues = {-5};
        sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(remote);
        EXPECT_EQ(-5, c.call(*wrapper));
        // Exactly one transaction per call: wrapping must not add a query or a ping that reaches
        // the remote's onTransact.
        ASSERT_EQ(1u, remote->requests.size());
        EXPECT_EQ(c.code, remote->requests[0].code);
        EXPECT_EQ(c.request.bytes(), remote->requests[0].bytes);
    }
}

TEST(NotifierWrapper, AroundALocalStubCallsTheHandlerDirectly) {
    sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
    sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
    // The binder as a parcel hands it back inside its own process: the stub itself.
    Parcel parcel;
    parcel.writeStrongBinder(stub);
    // Writing leaves the position at the end of the parcel, so without this step the read would
    // find no binder.
    parcel.setDataPosition(0);
    sp<VolumeManagerNotifierWapper> wrapper =
            sp<VolumeManagerNotifierWapper>::make(parcel.readStrongBinder());

    sp<VolumeItf> volume = makeVolume();
    EXPECT_EQ(-5, wrapper->attach(volume));
    EXPECT_EQ(-5, wrapper->detach(volume));
    EXPECT_EQ(-5, wrapper->onEvent(0xffffffffu, -1));

    ASSERT_EQ(3u, handler->calls.size());
    // No parcels on the way: the handler gets the caller's own volume, on the caller's thread.
    EXPECT_EQ("attach", handler->calls[0].operation);
    // The same address, not just equal texts, is what proves that no parcel was used; a volume
    // read from a parcel is a new object.
    EXPECT_EQ(volume.get(), handler->calls[0].volume.get());
    EXPECT_EQ("detach", handler->calls[1].operation);
    EXPECT_EQ(volume.get(), handler->calls[1].volume.get());
    EXPECT_EQ(0xffffffffu, handler->calls[2].code);
    EXPECT_EQ(-1, handler->calls[2].value);
    // The handler runs inside the caller's call, so it can block the caller, and it meets any lock
    // the caller already holds.
    for (const RecordingNotifier::Call& call : handler->calls) {
        EXPECT_EQ(std::this_thread::get_id(), call.thread);
    }
}

// ---- lifetimes ----

TEST(NotifierLifetime, DroppingTheLastReferenceToAStubReleasesItsHandler) {
    // Declared before the handler that gets its address, so the flag is still there whenever the
    // handler is destroyed.
    bool destroyed = false;
    sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(0, &destroyed);
    sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
    // Gives up the test's own reference, leaving the stub's as the last one; otherwise the handler
    // would survive the stub and the final check would fail.
    handler.clear();
    EXPECT_FALSE(destroyed);  // the stub keeps it
    stub.clear();
    EXPECT_TRUE(destroyed);
}

TEST(NotifierLifetime, AWrapperHoldsItsBinderUntilItGoes) {
    sp<FakeRemote> remote = sp<FakeRemote>::make();
    // A weak pointer observes the remote without keeping it alive: promote() succeeds while a
    // strong reference exists and gives null afterwards.
    wp<FakeRemote> watch = remote;
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(remote);
    remote.clear();
    // The strong pointer from promote() is a temporary that ends with this statement, so the check
    // does not prolong the remote's life.
    EXPECT_NE(nullptr, watch.promote().get());
    wrapper.clear();
    EXPECT_EQ(nullptr, watch.promote().get());
}

TEST(NotifierLifetime, AWrapperAroundALocalStubKeepsTheStubAndItsHandler) {
    bool destroyed = false;
    // The handler is passed as a temporary, so the stub holds the sole lasting reference to it and
    // `destroyed` follows the stub's life.
    sp<BnVolumeManagerNotifier> stub =
            sp<BnVolumeManagerNotifier>::make(sp<RecordingNotifier>::make(0, &destroyed));
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(stub);
    // From here on the wrapper holds the stub and the stub holds the handler; clearing the wrapper
    // must release the whole chain.
    stub.clear();
    EXPECT_FALSE(destroyed);
    wrapper.clear();
    EXPECT_TRUE(destroyed);
}

// ---- broken preconditions ----

std::string literally(const std::string& text) {
    // Matches the characters with a meaning in a regular expression. Static, so the pattern is
    // compiled once.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character, so each one gets a backslash in
    // front: "impl.get()" becomes "impl\.get\(\)".
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(NotifierPreconditionDeathTest, NullHandlerOrBinderEndsTheProcessNamingCheckFileAndFunction) {
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
    // output. File, function and condition must appear in that order, so renaming the parameter
    // `impl`, changing the signature or moving the constructor to another file breaks this test.
    EXPECT_DEATH(sp<BnVolumeManagerNotifier>::make(nullptr),
                 literally("IVolumeManagerNotifier.cpp") + ".*" +
                         literally("volume::BnVolumeManagerNotifier::BnVolumeManagerNotifier("
                                   "const android::sp<volume::VolumeManagerNotifierItf>&)") +
                         ".*" + literally("impl.get()"));
    // The same rule for the wrapper's binder, whose parameter must keep the name `notifier` for
    // the condition text to match.
    EXPECT_DEATH(sp<VolumeManagerNotifierWapper>::make(nullptr),
                 literally("VolumeManagerNotifierWapper.cpp") + ".*" +
                         literally("volume::VolumeManagerNotifierWapper::"
                                   "VolumeManagerNotifierWapper(const "
                                   "android::sp<android::IBinder>&)") +
                         ".*" + literally("notifier.get()"));
}

}  // namespace
