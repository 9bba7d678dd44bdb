// Where the service registry keeps its names, and how safely: the directory the environment
// chooses, its mode, the sockets' mode, and which names are refused.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../platform/binder/rpc/ServiceDirectory.h"
#include "TestProcess.h"

using android::rpc::ServiceDirectory;
using volume::test::ScopedServiceDir;

namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable for the scope. Nested instances must end in reverse order
    // of creation, as locals do, so that each one puts back what it found.
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The old value is copied before the environment changes, because setenv() and unsetenv()
        // may invalidate the pointer from getenv(). mHad tells a variable that was set to an empty
        // string from one that was not set.
        if (const char* old = getenv(name)) mOld = old, mHad = true;
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { mHad ? setenv(mName, mOld.c_str(), 1) : unsetenv(mName); }

private:
    // Only the pointer is kept, so the name must outlive this object; the callers pass literals.
    const char* mName;
    std::string mOld;
    bool mHad = false;
};

// lstat() reports on a symbolic link itself, not its target. If it fails, the test records a
// failure and the result is 0, as st starts zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(TransportRegistry, DirectoryComesFromTheEnvironmentWithPerUserDefaults) {
    ScopedServiceDir dir;
    EXPECT_EQ(ServiceDirectory::path(), dir.path());
    // With this variable gone the lookup falls through to XDG_RUNTIME_DIR, and below, with both
    // gone, to a directory in /tmp named after the user id.
    ScopedEnv noDir("BINDER_SOCKET_DIR", nullptr);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        EXPECT_EQ(ServiceDirectory::path(), dir.path() + "/binder");
    }
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(ServiceDirectory::path(), "/tmp/binder-" + std::to_string(getuid()));
}

TEST(TransportRegistry, DefaultDirectoryIsCreatedPrivateAndAnOpenOneRefused) {
    ScopedServiceDir dir;
    ScopedEnv noDir("BINDER_SOCKET_DIR", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    const std::string registry = ServiceDirectory::path();
    ASSERT_EQ(ServiceDirectory::ensure(registry), android::OK);
    EXPECT_EQ(modeOf(registry), 0700u);
    // chmod() ignores the umask, so the directory really is open to everyone. ensure() must refuse
    // it, not tighten it.
    chmod(registry.c_str(), 0777);
    EXPECT_EQ(ServiceDirectory::ensure(registry), android::PERMISSION_DENIED);
    // The name has to be free before the link can take it.
    std::filesystem::remove(registry);
    std::filesystem::create_directory_symlink(dir.path(), registry);
    EXPECT_EQ(ServiceDirectory::ensure(registry), android::PERMISSION_DENIED);
}

TEST(TransportRegistry, PublishedSocketIsClosedToOthersAndNamesAreChecked) {
    ScopedServiceDir dir;
    int fd = -1;
    ServiceDirectory::FileId file;
    ASSERT_EQ(ServiceDirectory::publish(dir.path(), "svc", nullptr, &fd, &file), android::OK);
    EXPECT_EQ(modeOf(dir.path() + "/svc"), 0600u);
    EXPECT_TRUE(ServiceDirectory::isLive(dir.path() + "/svc"));
    int second = -1;
    EXPECT_EQ(ServiceDirectory::publish(dir.path(), "svc", nullptr, &second, &file),
              android::ALREADY_EXISTS);
    EXPECT_EQ(ServiceDirectory::list(dir.path()), std::vector<std::string>{"svc"});
    // Once nothing listens, the name is stale and may be taken again.
    close(fd);
    EXPECT_FALSE(ServiceDirectory::isLive(dir.path() + "/svc"));
    EXPECT_TRUE(ServiceDirectory::list(dir.path()).empty());
    ASSERT_EQ(ServiceDirectory::publish(dir.path(), "svc", nullptr, &fd, &file), android::OK);
    // The file id comes from the latest publish(), which overwrote the first one. The name goes
    // while the listener is still open.
    ServiceDirectory::unpublish(dir.path(), "svc", file);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/svc"));
    close(fd);

    // The mode comes from the environment when it is an octal mode, whatever the umask.
    const struct {
        const char* setting;
        // "9" is no octal digit and "" has no digits, so both give 0600. Under a umask of 022, a
        // plain 0666 would end as 0644, which the check would catch.
        mode_t mode;
    } modes[] = {{"0660", 0660}, {"0666", 0666}, {"9", 0600}, {"", 0600}};
    for (const auto& m : modes) {
        ScopedEnv mode("BINDER_SOCKET_MODE", m.setting);
        ASSERT_EQ(ServiceDirectory::publish(dir.path(), "moded", nullptr, &fd, &file), android::OK);
        EXPECT_EQ(modeOf(dir.path() + "/moded"), m.mode) << m.setting;
        // Each round frees the name, since a live "moded" would make the next publish() return
        // ALREADY_EXISTS.
        ServiceDirectory::unpublish(dir.path(), "moded", file);
        close(fd);
    }

    const struct {
        std::string name;
        // The last two rows pin the length limit: 96 characters pass, 97 do not.
        bool valid;
    } names[] = {{"volume", true},
                 {"a.b-c_d", true},
                 {"", false},
                 {".hidden", false},
                 {"a/b", false},
                 {"..", false},
                 {std::string(96, 'x'), true},
                 {std::string(97, 'x'), false}};
    for (const auto& n : names) EXPECT_EQ(ServiceDirectory::validName(n.name), n.valid) << n.name;
}

}  // namespace
