#pragma once

// One thread's conversation with the driver: the commands it has queued (out), what the driver
// has returned and the thread has not handled yet (in), and the loop that handles them. A thread
// that waits for a reply handles everything else the driver gives it meanwhile, including
// transactions the driver routes to it (a nested call from the process it is waiting on), which
// it serves in place.
//
// Threading: one object per thread (thread-local), used only by its thread.

#include <stdint.h>

#include <memory>
#include <vector>

#include <binder/Parcel.h>

#include "DriverProtocol.h"

namespace android::kernel {

class Driver;

class CommandLoop {
public:
    // The calling thread's loop over `driver` (made anew when the thread last talked to another
    // driver, as in a forked child).
    static CommandLoop& forThread(const std::shared_ptr<Driver>& driver);
    // Writes what is still queued (buffers given back, references answered) and tells the driver
    // the thread is gone (BINDER_THREAD_EXIT); neither in a forked child.
    ~CommandLoop();

    status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
    // Serves the pool until the process ends.
    [[noreturn]] void serve(bool isMain);

private:
    explicit CommandLoop(std::shared_ptr<Driver> driver);

    template <typename Arg>
    void queue(uint32_t code, const Arg& arg);
    void queue(uint32_t code);
    // Writes what is queued and, when nothing is left unread, reads what the driver has.
    status_t talk(bool read);
    // Handles input until the transaction ends: with a reply (`reply` not null) or with its
    // completion (one-way calls, replies sent).
    status_t waitFor(Parcel* reply);
    bool readWord(uint32_t* value);
    template <typename T>
    bool readArg(T* value);
    // Handles one command that is not an answer to this thread's own call.
    void execute(uint32_t cmd);
    void serveTransaction(const binder_transaction_data& tr);
    status_t readReply(const binder_transaction_data& tr, Parcel* reply);
    void freeBuffer(binder_uintptr_t buffer);
    // Gives back a received buffer that is not read into a parcel, and closes the descriptors
    // that are this process's to close (closeReceivedDescriptors).
    void discardBuffer(const binder_transaction_data& tr);

    std::shared_ptr<Driver> mDriver;
    std::vector<uint8_t> mOut;
    // Set when mOut holds an answer the driver waits for (a reference taken, a death notice
    // handled): it is written before the thread leaves the driver, not with its next call.
    bool mAnswerQueued = false;
    uint8_t mIn[1024];
    size_t mInSize = 0;
    size_t mInPos = 0;
};

}  // namespace android::kernel
