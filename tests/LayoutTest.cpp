// The object layout that programs built against libvolume_common.so.2 rely on. Those programs
// allocate the library's objects with `new`, derive from its classes and call through their
// vtables, all compiled from the declared interface: the bases, the fields in their order, and
// the virtual operations in their slot order. The mirror types below are written from that
// declaration alone (none derives from a class of the library). Each library class must have its
// mirror's size and alignment, keep each field where the mirror has it, and answer each virtual
// call made through the mirror's vtable with its own operation of that slot.
//
// Reading a library object through its mirror is what a program compiled against the declared
// interface does; the sanitizer's dynamic type check is off for exactly those reads.

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>
#include <utils/KeyedVector.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/SortedVector.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include <string>
#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierProxy.h>
#include <volume/VolumeManagerNotifierWapper.h>
#include <volume/VolumeMbr.h>

#include "FakeVolumeManager.h"
#include "RecordingNotifier.h"

#define THROUGH_MIRROR __attribute__((no_sanitize("vptr"), noinline))

using android::sp;
using android::String16;
using android::String8;
using android::wp;

// The declared types. Interfaces are mirrored too, so that slot order is checked against the
// declaration rather than against the library's own interface headers. The pointee types of
// sp and wp fields do not change their layout; each is the one the tests below read through.
// None of these types is ever constructed: they describe memory the library built.
namespace declared {

class VolumeItf : public virtual android::RefBase {
public:
    virtual String8& getName() = 0;
    virtual String8& getUuid() = 0;
    virtual String8& getLabel() = 0;
    virtual String8& getFormat() = 0;
    virtual String8& getAccessPath() = 0;
    virtual String8& getDevicePath() = 0;
    virtual String8& getMountPath() = 0;
    virtual String8& getMbrPath() = 0;
    virtual ~VolumeItf();
};

class VolumeMbr : public virtual android::RefBase {
public:
    virtual ~VolumeMbr();
    String8 mText1;
    String8 mPath;
    String8 mText3;
    String8 mText4;
    int32_t mNumber;
};

class Volume : public VolumeItf {
public:
    String8 mName;
    String8 mUuid;
    String8 mLabel;
    String8 mFormat;
    String8 mAccessPath;
    String8 mDevicePath;
    String8 mMountPath;
    sp<VolumeMbr> mMbr;
    String8 mUuidPrefix;
    String8 mLabelOverride;
    String8 mUuidCache;
};

class VolumeManagerNotifierItf : public virtual android::RefBase {
public:
    virtual int attach(const sp<volume::VolumeItf>& volume) = 0;
    virtual int detach(const sp<volume::VolumeItf>& volume) = 0;
    virtual int onEvent(unsigned int code, int value) = 0;
    virtual ~VolumeManagerNotifierItf();
};

class VolumeManagerNotifierProxy : public virtual VolumeManagerNotifierItf {
public:
    ~VolumeManagerNotifierProxy() override;
    virtual void addNotifier(const wp<volume::VolumeManagerNotifierItf>& notifier);
    virtual void removeNotifier(const wp<volume::VolumeManagerNotifierItf>& notifier);
    virtual int size();
    android::Mutex mLock;
    android::SortedVector<wp<volume::VolumeManagerNotifierItf>> mNotifiers;
};

class IVolumeManagerNotifier : public android::IInterface {
public:
    static const String16 descriptor;
    virtual const String16& getInterfaceDescriptor() const;
    ~IVolumeManagerNotifier() override;
    virtual int onEvent(unsigned int code, int value) = 0;
    virtual int attach(const sp<volume::VolumeItf>& volume) = 0;
    virtual int detach(const sp<volume::VolumeItf>& volume) = 0;
};

class BnVolumeManagerNotifier : public android::BnInterface<IVolumeManagerNotifier> {
public:
    sp<volume::VolumeManagerNotifierItf> mImpl;
};

class VolumeManagerNotifierWapper : public virtual VolumeManagerNotifierItf {
public:
    ~VolumeManagerNotifierWapper() override;
    sp<volume::IVolumeManagerNotifier> mNotifier;
};

class IVolumeManager : public android::IInterface {
public:
    static const String16 descriptor;
    virtual const String16& getInterfaceDescriptor() const;
    ~IVolumeManager() override;
    virtual int startup() = 0;
    virtual int shutdown() = 0;
    virtual int addNotifier(const sp<android::IBinder>& notifier) = 0;
    virtual int removeNotifier(const sp<android::IBinder>& notifier) = 0;
    virtual int getVolumeCount() = 0;
    virtual sp<volume::VolumeItf> getVolume(unsigned int index) = 0;
    virtual String8 getServerVersion() = 0;
};

// What the library calls into the service's code through, in both its parts.
class VolumeManagerItf : public virtual android::RefBase {
public:
    virtual int startup() = 0;
    virtual int shutdown() = 0;
    virtual void setNotifier(const sp<volume::VolumeManagerNotifierItf>& notifier) = 0;
    virtual int getVolumeCount() = 0;
    virtual sp<volume::VolumeItf> getVolume(unsigned int index) = 0;
    virtual String8 getServerVersion() = 0;
    virtual ~VolumeManagerItf();
};

class VolumeManagerImplItf : public virtual VolumeManagerItf {
public:
    virtual void dump(const android::Vector<String16>& args, String8& out) = 0;
    ~VolumeManagerImplItf() override;
};

class VolumeManagerNotifierDeathRecipient;

class BnVolumeManager : public android::BnInterface<IVolumeManager> {
public:
    sp<volume::VolumeManagerNotifierProxy> mNotifierProxy;
    android::Mutex mLock;
    android::KeyedVector<unsigned int, sp<volume::VolumeManagerNotifierWapper>> mNotifiers;
    android::KeyedVector<unsigned int, sp<VolumeManagerNotifierDeathRecipient>> mDeathRecipients;
    sp<volume::VolumeManagerImplItf> mImpl;
};

class VolumeManagerNotifierDeathRecipient : public android::IBinder::DeathRecipient {
public:
    ~VolumeManagerNotifierDeathRecipient() override;
    sp<BnVolumeManager> mManager;
    int mPid;
};

}  // namespace declared

namespace volume {
namespace {

// A program that does `new Volume()` allocates the size it was compiled with, and the library's
// constructor fills the object it is given: any difference is a heap overflow or a misread. A
// program's class derived from one of these may place its first field in the base's tail padding,
// right after the base's last field, so where that field lands must not move either: a field
// added in the padding leaves the size alone but overwrites the derived class's field.
template <typename Base>
struct Derived : Base {
    char firstField;
};

#define DECLARED_SHAPE(Class)                                                       \
    static_assert(sizeof(Class) == sizeof(declared::Class), #Class " size");        \
    static_assert(alignof(Class) == alignof(declared::Class), #Class " alignment"); \
    static_assert(offsetof(Derived<Class>, firstField) ==                           \
                          offsetof(Derived<declared::Class>, firstField),           \
                  #Class " end of fields")

// offsetof of a class with virtual bases is conditionally supported; g++ and clang give the
// offset of a field outside the virtual bases, which is all that is asked here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
DECLARED_SHAPE(Volume);
DECLARED_SHAPE(VolumeMbr);
DECLARED_SHAPE(VolumeManagerNotifierProxy);
DECLARED_SHAPE(VolumeManagerNotifierWapper);
DECLARED_SHAPE(BnVolumeManagerNotifier);
DECLARED_SHAPE(BnVolumeManager);
DECLARED_SHAPE(VolumeManagerNotifierDeathRecipient);
DECLARED_SHAPE(VolumeManagerItf);
DECLARED_SHAPE(VolumeManagerImplItf);
#pragma GCC diagnostic pop

template <typename Declared, typename Library>
Declared* mirror(Library* object) {
    return reinterpret_cast<Declared*>(object);
}

// ---- Volume and VolumeMbr ----

// A content form in which every field gets a text of its own, so that a field read from the
// wrong place cannot pass for the right one.
const std::vector<std::string> kFieldTexts = {"name",   "uuid",   "label",    "format", "access",
                                              "device", "mount",  "text1",    "path",   "text3",
                                              "text4",  "prefix", "override", "cache"};

void restoreFields(Volume& volume) {
    android::Parcel content;
    for (const std::string& text : kFieldTexts) content.writeString8(String8(text.c_str()));
    content.setDataPosition(0);
    volume.createFromContent(&content);
}

THROUGH_MIRROR std::vector<std::string> fieldsThroughMirror(Volume* volume) {
    declared::Volume* m = mirror<declared::Volume>(volume);
    return {m->mName.c_str(),          m->mUuid.c_str(),        m->mLabel.c_str(),
            m->mFormat.c_str(),        m->mAccessPath.c_str(),  m->mDevicePath.c_str(),
            m->mMountPath.c_str(),     m->mMbr->mText1.c_str(), m->mMbr->mPath.c_str(),
            m->mMbr->mText3.c_str(),   m->mMbr->mText4.c_str(), m->mUuidPrefix.c_str(),
            m->mLabelOverride.c_str(), m->mUuidCache.c_str()};
}

TEST(Layout, VolumeFieldsStandWhereTheDeclarationPutsThem) {
    sp<Volume> volume = sp<Volume>::make();
    restoreFields(*volume);
    EXPECT_EQ(fieldsThroughMirror(volume.get()), kFieldTexts);
}

using Getter = String8& (declared::VolumeItf::*)();
using Field = String8 declared::Volume::*;

struct GetterCase {
    const char* name;
    Getter getter;
    Field field;  // what the getter returns a reference to; null for the sub-record's path
};

THROUGH_MIRROR const String8* callThroughMirror(Volume* volume, Getter getter) {
    return &(mirror<declared::VolumeItf>(volume)->*getter)();
}

THROUGH_MIRROR const String8* fieldThroughMirror(Volume* volume, Field field) {
    declared::Volume* m = mirror<declared::Volume>(volume);
    return field != nullptr ? &(m->*field) : &m->mMbr->mPath;
}

TEST(Layout, VolumeGettersAnswerInTheirDeclaredSlots) {
    const GetterCase cases[] = {
            {"getName", &declared::VolumeItf::getName, &declared::Volume::mName},
            {"getUuid", &declared::VolumeItf::getUuid, &declared::Volume::mUuidCache},
            {"getLabel", &declared::VolumeItf::getLabel, &declared::Volume::mLabelOverride},
            {"getFormat", &declared::VolumeItf::getFormat, &declared::Volume::mFormat},
            {"getAccessPath", &declared::VolumeItf::getAccessPath, &declared::Volume::mAccessPath},
            {"getDevicePath", &declared::VolumeItf::getDevicePath, &declared::Volume::mDevicePath},
            {"getMountPath", &declared::VolumeItf::getMountPath, &declared::Volume::mMountPath},
            {"getMbrPath", &declared::VolumeItf::getMbrPath, nullptr},
    };
    sp<Volume> volume = sp<Volume>::make();
    restoreFields(*volume);
    for (const GetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callThroughMirror(volume.get(), c.getter),
                  fieldThroughMirror(volume.get(), c.field));
    }
    // The composed UUID is what the declared cache field holds.
    EXPECT_STREQ(fieldThroughMirror(volume.get(), &declared::Volume::mUuidCache)->c_str(),
                 "prefix-uuid");
}

THROUGH_MIRROR std::vector<std::string> mbrFieldsThroughMirror(VolumeMbr* mbr, int32_t* number) {
    declared::VolumeMbr* m = mirror<declared::VolumeMbr>(mbr);
    *number = m->mNumber;
    return {m->mText1.c_str(), m->mPath.c_str(), m->mText3.c_str(), m->mText4.c_str()};
}

TEST(Layout, VolumeMbrFieldsStandWhereTheDeclarationPutsThem) {
    android::Parcel content;
    for (const char* text : {"t1", "path", "t3", "t4"}) content.writeString8(String8(text));
    content.writeInt32(-77);
    content.setDataPosition(0);
    sp<VolumeMbr> mbr = sp<VolumeMbr>::make();
    mbr->createFromContent(&content);
    int32_t number = 0;
    EXPECT_EQ(mbrFieldsThroughMirror(mbr.get(), &number),
              (std::vector<std::string>{"t1", "path", "t3", "t4"}));
    EXPECT_EQ(number, -77);
}

// ---- the notifier family ----

THROUGH_MIRROR int sizeThroughMirror(VolumeManagerNotifierProxy* proxy) {
    return mirror<declared::VolumeManagerNotifierProxy>(proxy)->size();
}

THROUGH_MIRROR void addThroughMirror(VolumeManagerNotifierProxy* proxy,
                                     const wp<VolumeManagerNotifierItf>& notifier) {
    mirror<declared::VolumeManagerNotifierProxy>(proxy)->addNotifier(notifier);
}

THROUGH_MIRROR void removeThroughMirror(VolumeManagerNotifierProxy* proxy,
                                        const wp<VolumeManagerNotifierItf>& notifier) {
    mirror<declared::VolumeManagerNotifierProxy>(proxy)->removeNotifier(notifier);
}

THROUGH_MIRROR std::vector<wp<VolumeManagerNotifierItf>> setThroughMirror(
        VolumeManagerNotifierProxy* proxy) {
    declared::VolumeManagerNotifierProxy* m = mirror<declared::VolumeManagerNotifierProxy>(proxy);
    std::vector<wp<VolumeManagerNotifierItf>> entries;
    for (size_t i = 0; i < m->mNotifiers.size(); ++i) entries.push_back(m->mNotifiers.itemAt(i));
    return entries;
}

// Whether the declared mLock is held (by anyone, this thread included): a tryLock that fails. The
// analysis cannot follow a lock whose result is only reported.
THROUGH_MIRROR bool delivererHoldsMirrorLock(VolumeManagerNotifierProxy* proxy)
        NO_THREAD_SAFETY_ANALYSIS {
    android::Mutex& lock = mirror<declared::VolumeManagerNotifierProxy>(proxy)->mLock;
    if (lock.tryLock() == android::NO_ERROR) {
        lock.unlock();
        return false;
    }
    return true;
}

// The three event operations, called through a mirror of the interface the object implements.
template <typename Declared, typename Library>
THROUGH_MIRROR void sendEventsThroughMirror(Library* object, const sp<VolumeItf>& volume) {
    Declared* m = mirror<Declared>(object);
    m->attach(volume);
    m->detach(volume);
    m->onEvent(7, -9);
}

// Records each call, and whether the fan-out held the declared delivery lock while calling.
class LockProbe : public test::RecordingNotifier {
public:
    explicit LockProbe(VolumeManagerNotifierProxy* proxy) : RecordingNotifier(0), mProxy(proxy) {}
    int onEvent(unsigned int code, int value) override {
        heldDuringDelivery = delivererHoldsMirrorLock(mProxy);
        return RecordingNotifier::onEvent(code, value);
    }
    bool heldDuringDelivery = false;

private:
    VolumeManagerNotifierProxy* const mProxy;
};

std::vector<std::string> operationsOf(const test::RecordingNotifier& notifier) {
    std::vector<std::string> operations;
    for (const auto& call : notifier.calls) operations.push_back(call.operation);
    return operations;
}

const std::vector<std::string> kThreeOperations = {"attach", "detach", "onEvent"};

TEST(Layout, ProxySlotsAndFieldsAreTheDeclaredOnes) {
    sp<VolumeManagerNotifierProxy> proxy = sp<VolumeManagerNotifierProxy>::make();
    sp<LockProbe> kept = sp<LockProbe>::make(proxy.get());
    sp<LockProbe> removed = sp<LockProbe>::make(proxy.get());
    addThroughMirror(proxy.get(), wp<VolumeManagerNotifierItf>(kept));
    addThroughMirror(proxy.get(), wp<VolumeManagerNotifierItf>(removed));
    EXPECT_EQ(sizeThroughMirror(proxy.get()), 2);
    removeThroughMirror(proxy.get(), wp<VolumeManagerNotifierItf>(removed));
    EXPECT_EQ(sizeThroughMirror(proxy.get()), 1);
    EXPECT_EQ(setThroughMirror(proxy.get()),
              (std::vector<wp<VolumeManagerNotifierItf>>{wp<VolumeManagerNotifierItf>(kept)}));

    sendEventsThroughMirror<declared::VolumeManagerNotifierItf>(proxy.get(), sp<Volume>::make());
    EXPECT_EQ(operationsOf(*kept), kThreeOperations);
    EXPECT_TRUE(removed->calls.empty());
    EXPECT_TRUE(kept->heldDuringDelivery) << "the fan-out holds the declared mLock";
    EXPECT_FALSE(delivererHoldsMirrorLock(proxy.get())) << "and releases it afterwards";
}

THROUGH_MIRROR IVolumeManagerNotifier* wrappedThroughMirror(VolumeManagerNotifierWapper* wrapper) {
    return mirror<declared::VolumeManagerNotifierWapper>(wrapper)->mNotifier.get();
}

TEST(Layout, WrapperSlotsAndFieldAreTheDeclaredOnes) {
    sp<test::RecordingNotifier> handler = sp<test::RecordingNotifier>::make(0);
    sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(stub);
    EXPECT_EQ(wrappedThroughMirror(wrapper.get()),
              static_cast<IVolumeManagerNotifier*>(stub.get()));
    sendEventsThroughMirror<declared::VolumeManagerNotifierItf>(wrapper.get(), sp<Volume>::make());
    EXPECT_EQ(operationsOf(*handler), kThreeOperations);
}

THROUGH_MIRROR VolumeManagerNotifierItf* handlerThroughMirror(BnVolumeManagerNotifier* stub) {
    return mirror<declared::BnVolumeManagerNotifier>(stub)->mImpl.get();
}

THROUGH_MIRROR std::string notifierDescriptorThroughMirror(BnVolumeManagerNotifier* stub) {
    return String8(mirror<declared::IVolumeManagerNotifier>(stub)->getInterfaceDescriptor())
            .c_str();
}

TEST(Layout, NotifierStubSlotsAndFieldAreTheDeclaredOnes) {
    sp<test::RecordingNotifier> handler = sp<test::RecordingNotifier>::make(0);
    sp<BnVolumeManagerNotifier> stub = sp<BnVolumeManagerNotifier>::make(handler);
    EXPECT_EQ(handlerThroughMirror(stub.get()),
              static_cast<VolumeManagerNotifierItf*>(handler.get()));
    EXPECT_EQ(notifierDescriptorThroughMirror(stub.get()), "volume.VolumeManagerNotifier");
    // The binder interface orders its operations onEvent, attach, detach.
    sendEventsThroughMirror<declared::IVolumeManagerNotifier>(stub.get(), sp<Volume>::make());
    EXPECT_EQ(operationsOf(*handler), kThreeOperations);
}

// ---- the manager stub and its death recipient ----

struct ManagerAnswers {
    std::string descriptor;
    int startup, shutdown, count;
    unsigned int index;
    std::string version;
};

THROUGH_MIRROR ManagerAnswers askThroughMirror(BnVolumeManager* stub,
                                               const test::FakeVolumeManager& impl) {
    declared::IVolumeManager* m = mirror<declared::IVolumeManager>(stub);
    ManagerAnswers answers;
    answers.descriptor = String8(m->getInterfaceDescriptor()).c_str();
    answers.startup = m->startup();
    answers.shutdown = m->shutdown();
    answers.count = m->getVolumeCount();
    m->getVolume(41);
    answers.index = impl.lastIndex;
    answers.version = m->getServerVersion().c_str();
    return answers;
}

THROUGH_MIRROR int registerThroughMirror(BnVolumeManager* stub, const sp<android::IBinder>& binder,
                                         bool add) {
    declared::IVolumeManager* m = mirror<declared::IVolumeManager>(stub);
    return add ? m->addNotifier(binder) : m->removeNotifier(binder);
}

struct RegistrySeen {
    VolumeManagerNotifierProxy* proxy;
    VolumeManagerImplItf* impl;
    std::vector<unsigned int> notifierKeys, recipientKeys;
    std::vector<int> recipientPids;
    std::vector<declared::BnVolumeManager*> recipientManagers;
};

THROUGH_MIRROR RegistrySeen registryThroughMirror(BnVolumeManager* stub) {
    declared::BnVolumeManager* m = mirror<declared::BnVolumeManager>(stub);
    RegistrySeen seen{m->mNotifierProxy.get(), m->mImpl.get(), {}, {}, {}, {}};
    for (size_t i = 0; i < m->mNotifiers.size(); ++i)
        seen.notifierKeys.push_back(m->mNotifiers.keyAt(i));
    for (size_t i = 0; i < m->mDeathRecipients.size(); ++i) {
        seen.recipientKeys.push_back(m->mDeathRecipients.keyAt(i));
        seen.recipientPids.push_back(m->mDeathRecipients.valueAt(i)->mPid);
        seen.recipientManagers.push_back(m->mDeathRecipients.valueAt(i)->mManager.get());
    }
    return seen;
}

// A fake implementation whose answers are all distinct from the defaults.
sp<test::FakeVolumeManager> fakeWithAnswers() {
    sp<test::FakeVolumeManager> impl = sp<test::FakeVolumeManager>::make();
    impl->startupResult = -3;
    impl->shutdownResult = -4;
    impl->countResult = 5;
    impl->volume = sp<Volume>::make();
    impl->version = String8("v7");
    return impl;
}

TEST(Layout, ManagerStubSlotsAndFieldsAreTheDeclaredOnes) {
    sp<test::FakeVolumeManager> impl = fakeWithAnswers();
    sp<BnVolumeManager> stub = sp<BnVolumeManager>::make(impl);

    const ManagerAnswers answers = askThroughMirror(stub.get(), *impl);
    EXPECT_EQ(answers.descriptor, "volume.VolumeManager");
    EXPECT_EQ(answers.startup, -3);
    EXPECT_EQ(answers.shutdown, -4);
    EXPECT_EQ(answers.count, 5);
    EXPECT_EQ(answers.index, 41u);
    EXPECT_EQ(answers.version, "v7");
    EXPECT_EQ(impl->calls, (std::vector<std::string>{"startup", "shutdown", "getVolumeCount",
                                                     "getVolume", "getServerVersion"}));

    // A notifier of this process registers fully under this process's id.
    sp<BnVolumeManagerNotifier> listener =
            sp<BnVolumeManagerNotifier>::make(sp<test::RecordingNotifier>::make(0));
    ASSERT_EQ(registerThroughMirror(stub.get(), listener, /*add=*/true), 0);
    const unsigned int pid = static_cast<unsigned int>(getpid());
    RegistrySeen seen = registryThroughMirror(stub.get());
    EXPECT_EQ(seen.proxy, impl->notifier.get());
    EXPECT_EQ(seen.impl, static_cast<VolumeManagerImplItf*>(impl.get()));
    EXPECT_EQ(seen.notifierKeys, std::vector<unsigned int>{pid});
    EXPECT_EQ(seen.recipientKeys, std::vector<unsigned int>{pid});
    EXPECT_EQ(seen.recipientPids, std::vector<int>{static_cast<int>(pid)});
    EXPECT_EQ(seen.recipientManagers, std::vector<declared::BnVolumeManager*>{
                                              mirror<declared::BnVolumeManager>(stub.get())});

    ASSERT_EQ(registerThroughMirror(stub.get(), listener, /*add=*/false), 0);
    seen = registryThroughMirror(stub.get());
    EXPECT_TRUE(seen.notifierKeys.empty());
    EXPECT_TRUE(seen.recipientKeys.empty());
}

// ---- the service's implementation ----

struct ImplAnswers {
    int startup, shutdown, count;
    VolumeItf* volume;
    std::string version;
};

// Every operation, called the way the stub holds the implementation (as VolumeManagerImplItf, the
// first six reached through its virtual base), on an implementation compiled from the library's
// headers.
THROUGH_MIRROR ImplAnswers callImplThroughMirror(VolumeManagerImplItf* impl,
                                                 const sp<VolumeManagerNotifierItf>& notifier) {
    declared::VolumeManagerImplItf* m = mirror<declared::VolumeManagerImplItf>(impl);
    ImplAnswers answers;
    answers.startup = m->startup();
    answers.shutdown = m->shutdown();
    m->setNotifier(notifier);
    answers.count = m->getVolumeCount();
    answers.volume = m->getVolume(41).get();
    answers.version = m->getServerVersion().c_str();
    String8 report;
    m->dump(android::Vector<String16>(), report);
    return answers;
}

TEST(Layout, ImplementationSlotsAreTheDeclaredOnes) {
    sp<test::FakeVolumeManager> impl = fakeWithAnswers();
    sp<VolumeManagerNotifierProxy> notifier = sp<VolumeManagerNotifierProxy>::make();

    const ImplAnswers answers = callImplThroughMirror(impl.get(), notifier);
    EXPECT_EQ(answers.startup, -3);
    EXPECT_EQ(answers.shutdown, -4);
    EXPECT_EQ(answers.count, 5);
    EXPECT_EQ(answers.volume, impl->volume.get());
    EXPECT_EQ(impl->lastIndex, 41u);
    EXPECT_EQ(answers.version, "v7");
    EXPECT_EQ(impl->setNotifierCalls, 1);
    EXPECT_EQ(impl->notifier.get(), static_cast<VolumeManagerNotifierItf*>(notifier.get()));
    EXPECT_EQ(impl->calls, (std::vector<std::string>{"startup", "shutdown", "getVolumeCount",
                                                     "getVolume", "getServerVersion", "dump"}));
}

THROUGH_MIRROR std::pair<declared::BnVolumeManager*, int> recipientThroughMirror(
        VolumeManagerNotifierDeathRecipient* recipient) {
    auto* m = mirror<declared::VolumeManagerNotifierDeathRecipient>(recipient);
    return {m->mManager.get(), m->mPid};
}

TEST(Layout, DeathRecipientFieldsAreTheDeclaredOnes) {
    sp<BnVolumeManager> stub = sp<BnVolumeManager>::make(sp<test::FixedVolumeManager>::make());
    sp<VolumeManagerNotifierDeathRecipient> recipient =
            sp<VolumeManagerNotifierDeathRecipient>::make(stub, -812);
    const auto seen = recipientThroughMirror(recipient.get());
    EXPECT_EQ(seen.first, mirror<declared::BnVolumeManager>(stub.get()));
    EXPECT_EQ(seen.second, -812);
}

}  // namespace
}  // namespace volume
