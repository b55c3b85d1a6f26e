/*
 * Covers the process-wide Application singleton: its identity strings, the per-user folders it
 * derives and creates, a stored random device identifier, and a lifecycle state machine that posts
 * notifications through the default NotificationCenter. Each test takes the singleton from
 * shared() and changes it through setters. Folder paths depend on HOME and the bundle identifier,
 * so tests set those before reading any folder.
 */
#include <tidecast/platform/foundation/Application.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "FileMode.h"
#include "TestSupport.h"
#include "platform/foundation/Files.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

using platform::Application;
namespace files = platform::files;

// Each TEST runs in its own process, so the singleton starts fresh in every one.

TEST(Application, IdentityDefaultsToTheProcessName) {
    // Without a bundle identifier, identifier() falls back to name(), which defaults to the test
    // executable's name.
    auto app = Application::shared();
    EXPECT_EQ(app->bundleIdentifier(), "");
    EXPECT_EQ(app->shortVersion(), "");
    EXPECT_EQ(app->name(), "foundation_test");
    EXPECT_EQ(app->identifier(), "foundation_test");
    app->setBundleIdentifier("com.example.live");
    app->setName("Live");
    app->setShortVersion("2.1");
    EXPECT_EQ(app->identifier(), "com.example.live");
    EXPECT_EQ(app->name(), "Live");
    EXPECT_EQ(app->shortVersion(), "2.1");
    // An identifier always stays one folder name.
    app->setBundleIdentifier("../../etc");
    EXPECT_EQ(app->identifier(), ".._.._etc");
    app->setBundleIdentifier("..");
    EXPECT_EQ(app->identifier(), "tidecast");
}

// HOME is set before any folder is read. Data goes to ~/.local/share/<identifier> with Documents
// inside it, and caches go to ~/.cache/<identifier>. The temporary folder is the per-process one
// from Files. After being read, each folder exists with mode 0700.
TEST(Application, DefaultFoldersLiveUnderHomeAndExist) {
    testsupport::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    auto app = Application::shared();
    app->setBundleIdentifier("com.example.live");
    const std::string data = home.path() + "/.local/share/com.example.live";
    EXPECT_EQ(app->dataDirectory(), data);
    EXPECT_EQ(app->documentsDirectory(), data + "/Documents");
    EXPECT_EQ(app->cachesDirectory(), home.path() + "/.cache/com.example.live");
    EXPECT_EQ(app->temporaryDirectory(), files::processTemporaryDirectory());
    for (const auto& d : {app->dataDirectory(), app->documentsDirectory(), app->cachesDirectory(),
                          app->temporaryDirectory()}) {
        EXPECT_TRUE(files::isDirectory(d)) << d;
        EXPECT_EQ(fileMode(d), 0700u) << d;
    }
    // The host's own choices win.
    app->setCachesDirectory(home.file("mycaches"));
    app->setDocumentsDirectory(home.file("docs"));
    app->setTemporaryDirectory(home.file("tmp"));
    EXPECT_EQ(app->cachesDirectory(), home.file("mycaches"));
    EXPECT_EQ(app->documentsDirectory(), home.file("docs"));
    EXPECT_EQ(app->temporaryDirectory(), home.file("tmp"));
    EXPECT_TRUE(files::isDirectory(home.file("mycaches")));
}

// The identifier is stored in device-id inside the data folder with mode 0600. Calling
// setDataDirectory again, even with the same path, makes the next read load that file, which the
// test uses to act as a new run. A file that does not hold a UUID is overwritten with a new one.
TEST(Application, DeviceIdentifierIsARandomUuidThatPersists) {
    testsupport::TempDir data;
    auto app = Application::shared();
    app->setDataDirectory(data.path());
    const std::string id = app->deviceIdentifier();
    ASSERT_TRUE(Application::isUUID(id)) << id;
    // Position 14 holds the version digit and position 19 the variant digit of the textual form;
    // the check expects upper-case hex there.
    EXPECT_EQ(id[14], '4');                                  // version 4
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_EQ(app->deviceIdentifier(), id);
    EXPECT_EQ(fileMode(data.file("device-id")), 0600u);

    // The next run reads the stored value back.
    app->setDataDirectory(data.path());
    EXPECT_EQ(app->deviceIdentifier(), id);

    // Another folder (another installation) gets another identifier.
    testsupport::TempDir other;
    app->setDataDirectory(other.path());
    EXPECT_NE(app->deviceIdentifier(), id);

    // A damaged file is replaced by a fresh identifier, which is then kept.
    testsupport::writeFile(data.file("device-id"), "not-a-uuid\n");
    app->setDataDirectory(data.path());
    const std::string fresh = app->deviceIdentifier();
    EXPECT_TRUE(Application::isUUID(fresh));
    EXPECT_NE(fresh, id);
    app->setDataDirectory(data.path());
    EXPECT_EQ(app->deviceIdentifier(), fresh);

    EXPECT_NE(Application::makeUUID(), Application::makeUUID());
}

// Each observer records the name and sender under the mutex. take() swaps the list out under the
// same lock, so each step compares only the notifications it caused.
TEST(Application, StateChangesPostTheirNotifications) {
    auto app = Application::shared();
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<const void*> senders;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::vector<platform::Subscription> subs;
    for (const char* n : {platform::kApplicationWillResignActiveNotification,
                          platform::kApplicationDidEnterBackgroundNotification,
                          platform::kApplicationWillEnterForegroundNotification,
                          platform::kApplicationDidBecomeActiveNotification}) {
        subs.push_back(center.addObserver(n, [&](const platform::Notification& note) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(note.name);
            senders.push_back(note.sender());
        }));
    }
    auto take = [&] {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(seen, {});
    };
    using S = Application::State;
    EXPECT_EQ(app->state(), S::Active);
    struct Step {
        std::function<void()> act;
        S after;
        std::vector<std::string> posted;
    };
    // Active to Background posts willResignActive, then didEnterBackground. A move to the current
    // state posts nothing. becomeActive from Background posts willEnterForeground, then
    // didBecomeActive. Going one step at a time through Inactive posts one notification per step,
    // and enterForeground from Background lands in Inactive, not Active.
    const std::vector<Step> steps = {
        {[&] { app->enterBackground(); }, S::Background,
         {"platform.application.willResignActive", "platform.application.didEnterBackground"}},
        {[&] { app->enterBackground(); }, S::Background, {}},
        {[&] { app->becomeActive(); }, S::Active,
         {"platform.application.willEnterForeground", "platform.application.didBecomeActive"}},
        {[&] { app->enterForeground(); }, S::Active, {}},
        {[&] { app->resignActive(); }, S::Inactive, {"platform.application.willResignActive"}},
        {[&] { app->enterBackground(); }, S::Background, {"platform.application.didEnterBackground"}},
        {[&] { app->enterForeground(); }, S::Inactive, {"platform.application.willEnterForeground"}},
        {[&] { app->becomeActive(); }, S::Active, {"platform.application.didBecomeActive"}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].act();
        EXPECT_EQ(app->state(), steps[i].after);
        EXPECT_EQ(take(), steps[i].posted);
    }
    // Every notification names the Application itself as its sender.
    for (auto s : senders) EXPECT_EQ(s, app.get());
}
