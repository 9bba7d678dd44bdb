#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace volume::test {

// Client processes of the volume manager service published as `service` (the manager_client
// helper, which runs the steps it is given), and the named pipes ("gates") that clients wait on
// until the test lets them go on. Owns a private gate directory and removes it as it goes; each
// client ends with its TestProcess. One thread at a time.
class ManagerClients {
public:
    explicit ManagerClients(std::string service);
    ~ManagerClients();
    ManagerClients(const ManagerClients&) = delete;
    ManagerClients& operator=(const ManagerClients&) = delete;

    // False when the gate directory could not be made.
    bool ready() const { return !mGateDir.empty(); }

    // Starts a client that runs `steps` against the service.
    std::unique_ptr<TestProcess> spawn(const std::vector<std::string>& steps) const;

    // Makes a new gate called `name` (a test failure when it cannot) and returns the client step
    // that waits on it.
    std::string gate(const std::string& name);
    // Lets the client that waits on the gate of `step` go on, once it is waiting there; a test
    // failure when it does not come within the bound.
    void openGate(const std::string& step);

    // Starts `count` clients that each print "ready", wait on a gate of their own and then
    // register, and lets them register one by one in descending pid order, so that the
    // registration order and the pid order differ. Returns them in registration order; a test
    // failure when a client does not get ready or register.
    std::vector<std::unique_ptr<TestProcess>> registerInDescendingPidOrder(int count);

private:
    const std::string mService;
    std::string mGateDir;
    int mGates = 0;
};

}  // namespace volume::test
