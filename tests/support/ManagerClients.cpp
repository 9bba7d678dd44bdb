/*
 * Runs helper processes and uses named pipes to decide when each may act. gate() makes a pipe and
 * returns the step text to pass to spawn(); openGate() takes the same text back and writes one
 * byte into the pipe. The registration helper holds every client at its own gate, then opens the
 * gates in pid order.
 */
#include "ManagerClients.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace volume::test {

ManagerClients::ManagerClients(std::string service) : mService(std::move(service)) {
    char gates[] = "/tmp/volume-gates-XXXXXX";
    if (mkdtemp(gates) != nullptr) mGateDir = gates;
}

ManagerClients::~ManagerClients() {
    if (mGateDir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(mGateDir, ignored);
}

std::unique_ptr<TestProcess> ManagerClients::spawn(const std::vector<std::string>& steps) const {
    std::vector<std::string> args = {mService};
    args.insert(args.end(), steps.begin(), steps.end());
    return std::make_unique<TestProcess>("manager_client", args);
}

std::string ManagerClients::gate(const std::string& name) {
    const std::string path = mGateDir + "/" + name;
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600)) << path;
    return "gate:" + path;
}

void ManagerClients::openGate(const std::string& step) {
    // Drops the five characters of "gate:", so "gate:/tmp/x" gives "/tmp/x".
    const std::string path = step.substr(5);
    int fd = -1;
    ASSERT_TRUE(eventually([&] {
        // A non-blocking open for writing fails while no process has the pipe open for reading, so
        // success shows that the client has reached its gate.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // needs the reader
        return fd >= 0;
    })) << path;
    EXPECT_EQ(1, write(fd, "g", 1));
    close(fd);
}

std::vector<std::unique_ptr<TestProcess>> ManagerClients::registerInDescendingPidOrder(int count) {
    std::vector<std::unique_ptr<TestProcess>> clients;
    std::vector<std::string> gates;
    for (int i = 0; i < count; ++i) {
        // mGates counts on across calls, because mkfifo() fails for a name that already exists.
        gates.push_back(gate("client" + std::to_string(mGates++)));
        clients.push_back(spawn({"ready", gates.back(), "add"}));
    }
    for (auto& c : clients) EXPECT_FALSE(c->waitForLine("ready").empty());
    std::vector<size_t> order(clients.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not clients, so that gates[i] still belongs to clients[i]: pids 10, 30, 20
    // give the order 1, 2, 0.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return clients[a]->pid() > clients[b]->pid(); });
    std::vector<std::unique_ptr<TestProcess>> registered;
    for (size_t i : order) {
        openGate(gates[i]);
        EXPECT_FALSE(clients[i]->waitForLine("add 0").empty());
        registered.push_back(std::move(clients[i]));
    }
    return registered;
}

}  // namespace volume::test
