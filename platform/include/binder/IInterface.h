#pragma once

#include <binder/Binder.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

// Base of every binder interface. An interface object is either the local object itself
// (BnInterface) or a proxy of a remote one (BpInterface); asBinder() gives the binder behind it.
class IInterface : public virtual RefBase {
public:
    IInterface();

    // The binder behind `iface`; null for a null interface.
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

// The interface object for `obj`: the local object when `obj` is one of interface I in this
// process, else a new proxy; null for a null binder.
template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

// The local side of interface INTERFACE: the stub that subclasses give onTransact().
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    // This object when `descriptor` is INTERFACE::descriptor, else null.
    sp<IInterface> queryLocalInterface(const String16& descriptor) override;
    const String16& getInterfaceDescriptor() const override;

protected:
    BnInterface() = default;
    ~BnInterface() override = default;
    IBinder* onAsBinder() override;
};

// The client side of interface INTERFACE, forwarding calls to remote().
template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote);

protected:
    ~BpInterface() override = default;
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& descriptor) {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(static_cast<INTERFACE*>(this));
    return nullptr;
}

template <typename INTERFACE>
const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    return INTERFACE::descriptor;
}

template <typename INTERFACE>
IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
IBinder* BpInterface<INTERFACE>::onAsBinder() {
    return remote();
}

}  // namespace android

// Declares, inside class I##INTERFACE, the interface's descriptor, asInterface(),
// getInterfaceDescriptor() and its constructor and destructor.
#define DECLARE_META_INTERFACE(INTERFACE)                                                         \
public:                                                                                           \
    static const ::android::String16 descriptor;                                                  \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
    virtual const ::android::String16& getInterfaceDescriptor() const;                            \
    I##INTERFACE();                                                                               \
    ~I##INTERFACE() override;

// Defines what DECLARE_META_INTERFACE declared; NAME is the descriptor text. asInterface()
// gives the local object when there is one, else a new Bp##INTERFACE around the binder.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                        \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                            \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {            \
        return I##INTERFACE::descriptor;                                                 \
    }                                                                                    \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                               \
            const ::android::sp<::android::IBinder>& obj) {                              \
        if (obj == nullptr) return nullptr;                                              \
        ::android::sp<::android::IInterface> local =                                     \
                obj->queryLocalInterface(I##INTERFACE::descriptor);                      \
        if (local != nullptr) {                                                          \
            return ::android::sp<I##INTERFACE>(static_cast<I##INTERFACE*>(local.get())); \
        }                                                                                \
        return ::android::sp<I##INTERFACE>(new Bp##INTERFACE(obj));                      \
    }                                                                                    \
    I##INTERFACE::I##INTERFACE() {}                                                      \
    I##INTERFACE::~I##INTERFACE() {}
