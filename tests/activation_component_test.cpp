// The module's ActivationComponent in a real window on Debian's Xvfb, typed into with xdotool as a
// user would, against the running server; its screenshots kept under the build's screenshots folder.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <rsahex_unlocking/rsahex_unlocking.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Xvfb on a display of its own, and JUCE's GUI on it, for the whole program.
class Display : public testing::Environment
{
public:
    void SetUp() override
    {
        // Xvfb picks a free display itself and writes its number to the pipe; it ends with this
        // program, however that ends, and -noreset keeps the atoms made below.
        int ready[2];
        ASSERT_EQ (pipe (ready), 0);
        pid = fork();

        if (pid == 0)
        {
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            auto null = open ("/dev/null", O_RDWR);
            dup2 (null, 0);
            dup2 (null, 1);
            dup2 (null, 2);
            dup2 (ready[1], 3);
            execl ("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x400x24", "-nolisten", "tcp",
                   "-noreset", (char*) nullptr);
            _exit (127);
        }

        close (ready[1]);
        ASSERT_GT (pid, 0);
        std::string number;
        char c = 0;

        while (read (ready[0], &c, 1) == 1 && c != '\n')
            number += c;

        close (ready[0]);
        ASSERT_FALSE (number.empty()) << "Xvfb did not start";
        name = ":" + number;
        setenv ("DISPLAY", name.c_str(), 1);

        // A window manager would have made these; JUCE looks them up without making them, and a
        // window property of an atom that does not exist is an error that ends the program.
        auto* x = XOpenDisplay (name.c_str());
        ASSERT_NE (x, nullptr);

        for (auto* atom :
             { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
               "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
            XInternAtom (x, atom, False);

        XCloseDisplay (x);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        gui = nullptr;

        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
        }
    }

    std::string name;
    pid_t pid = -1;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

Display* const display = static_cast<Display*> (testing::AddGlobalTestEnvironment (new Display));

void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// xdotool with its arguments; the window takes what it sends when the loop runs.
void xdotool (const std::vector<std::string>& args)
{
    auto done = runProgram ("/usr/bin/xdotool", args, 30);
    EXPECT_EQ (done.status, 0) << done.err;
    pump (200);
}

void clickAt (juce::Component& c)
{
    auto centre = c.getScreenBounds().getCentre();
    xdotool ({ "mousemove", std::to_string (centre.x), std::to_string (centre.y), "click", "1" });
}

// The whole screen as the user sees it, as PNG, by xwd and netpbm.
std::string screenshot (const std::string& name)
{
    pump (300);
    juce::File folder (RSAHEX_SCREENSHOTS);
    folder.createDirectory();
    auto path = folder.getChildFile (name + ".png").getFullPathName().toStdString();
    auto shot = runProgram ("/bin/sh", { "-c", "xwd -root -silent -display " + display->name +
                                                   " | xwdtopnm 2> /dev/null | pnmtopng > '" + path + "'" });
    EXPECT_EQ (shot.status, 0) << shot.err;
    EXPECT_GT (juce::File (path).getSize(), 1000);
    return path;
}

bool waitFor (const std::function<bool()>& condition, int seconds = 60)
{
    for (int i = 0; i < seconds * 10 && ! condition(); ++i)
        pump (100);

    return condition();
}

// The component's children by title, as a screen reader finds them.
juce::Component* titled (juce::Component& parent, const juce::String& title)
{
    for (auto* c : parent.getChildren())
        if (c->getTitle() == title)
            return c;

    return nullptr;
}

class ActivationComponentTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 1).status, 0);
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();

        status = std::make_unique<rsahex::LicenceStatus> (
            juce::URL (server->url ("")), product, juce::String (fixtureKey ("rsa1024.public")).trim(),
            rsahex::LicenceStorage::inFile (juce::File (folder.path + "/licence")));
        component = std::make_unique<rsahex::ActivationComponent> (*status);
        component->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        component->setTopLeftPosition (0, 0);
        component->setVisible (true);
        ASSERT_TRUE (waitFor ([this] { return component->isShowing() && component->getPeer() != nullptr; }, 10));
        pump (500);
    }

    void TearDown() override
    {
        component = nullptr;
        status = nullptr;
    }

    juce::Component& control (const juce::String& title)
    {
        auto* c = titled (*component, title);
        EXPECT_NE (c, nullptr) << title;
        return c != nullptr ? *c : *component;
    }

    TestDatabase database { GetParam() };
    ScratchFolder folder;
    std::unique_ptr<UnlockServer> server;
    std::unique_ptr<rsahex::LicenceStatus> status;
    std::unique_ptr<rsahex::ActivationComponent> component;
};

TEST_P (ActivationComponentTest, EveryControlHasATitleAndADescription)
{
    EXPECT_EQ (component->getWidth(), 400);
    EXPECT_EQ (component->getHeight(), 300);

    for (auto* c : component->getChildren())
    {
        if (! c->isVisible())
            continue;

        SCOPED_TRACE (c->getTitle());
        EXPECT_TRUE (c->getTitle().isNotEmpty()) << typeid (*c).name();
        EXPECT_TRUE (c->getDescription().isNotEmpty());
        EXPECT_NE (c->getAccessibilityHandler(), nullptr);
        // Inside the window at its plug-in size, and no two controls on top of each other.
        EXPECT_TRUE (component->getLocalBounds().contains (c->getBounds()));

        for (auto* other : component->getChildren())
            if (other != c && other->isVisible())
                EXPECT_FALSE (c->getBounds().intersects (other->getBounds())) << other->getTitle();
    }
}

TEST_P (ActivationComponentTest, TypedInAndActivatedWithReturn)
{
    EXPECT_EQ (component->getStateText(), "Not unlocked.");
    screenshot ("component-locked-" + GetParam());

    // The e-mail field by a click, the password by Tab, activation by Return.
    clickAt (control ("E-mail"));
    xdotool ({ "type", "--delay", "20", "ann@example.com" });
    xdotool ({ "key", "Tab" });
    EXPECT_TRUE (control ("Password").hasKeyboardFocus (false));
    xdotool ({ "type", "--delay", "20", "pw-wrong" });
    xdotool ({ "key", "Return" });
    EXPECT_TRUE (
        waitFor ([this] { return component->getMessageText() == "The e-mail address or the password is wrong."; }))
        << component->getMessageText();
    EXPECT_EQ (component->getStateText(), "Not unlocked.");

    clickAt (control ("Password"));
    xdotool ({ "key", "ctrl+a", "BackSpace" });
    xdotool ({ "type", "--delay", "20", "pw-secret" });
    xdotool ({ "key", "Return" });
    EXPECT_TRUE (waitFor ([this] { return component->getStateText() == "Unlocked."; })) << component->getMessageText();
    EXPECT_EQ (component->getMessageText(), "This machine is now unlocked.");
    screenshot ("component-unlocked-" + GetParam());

    // The state is in the file the product named, and the next start reads it.
    rsahex::LicenceStatus next (juce::URL (server->url ("")), product,
                                juce::String (fixtureKey ("rsa1024.public")).trim(),
                                rsahex::LicenceStorage::inFile (juce::File (folder.path + "/licence")));
    EXPECT_EQ (next.getLicenceState().kind, rsahex::LicenceState::Kind::unlocked);

    auto machines =
        unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", "ann@example.com" });
    auto rows = rowsOf (machines.out);
    EXPECT_EQ (rows.substr (0, rows.find ('\t')), status->getOfflineMachineID().toStdString());
}

TEST_P (ActivationComponentTest, TakesADroppedKeyFileAndShowsWhyOneIsRefused)
{
    // The machine ID to copy, shown as the vendor needs it.
    auto& id = dynamic_cast<juce::TextEditor&> (control ("Machine ID"));
    EXPECT_EQ (id.getText(), status->getOfflineMachineID());
    EXPECT_TRUE (id.isReadOnly());

    auto key = folder.path + "/product.private";
    copyFixtureKey ("rsa1024.private", key);
    auto make = [&] (const std::string& machines, const std::string& file)
    {
        auto made =
            runProgram (RSAHEX_KEYFILE_EXECUTABLE, { "--app", product, "--email", "jo@example.com", "--machines",
                                                     machines, "--private-key", key, "--expires", "2099-12-31" });
        EXPECT_EQ (made.status, 0) << made.err;
        juce::File (folder.path + "/" + file).replaceWithText (made.out);
        return juce::StringArray (juce::String (folder.path + "/" + file));
    };

    component->filesDropped (make ("LZZZZZZZZZ", "other.key"), 200, 150);
    EXPECT_EQ (component->getMessageText(), "This key file is for another machine.");
    EXPECT_EQ (component->getStateText(), "Not unlocked.");

    component->filesDropped (make (status->getOfflineMachineID().toStdString(), "mine.key"), 200, 150);
    EXPECT_EQ (component->getStateText(), "Unlocked until 2099-12-31.");
    screenshot ("component-key-file-" + GetParam());
}

TEST_P (ActivationComponentTest, Deactivates)
{
    clickAt (control ("E-mail"));
    xdotool ({ "type", "--delay", "20", "ann@example.com" });
    xdotool ({ "key", "Tab" });
    xdotool ({ "type", "--delay", "20", "pw-secret" });
    xdotool ({ "key", "Return" });
    ASSERT_TRUE (waitFor ([this] { return component->getStateText() == "Unlocked."; })) << component->getMessageText();

    clickAt (control ("Password"));
    xdotool ({ "type", "--delay", "20", "pw-secret" });
    clickAt (control ("Deactivate"));
    EXPECT_TRUE (waitFor ([this] { return component->getStateText() == "Not unlocked."; }))
        << component->getMessageText();
    EXPECT_EQ (component->getMessageText(), "This machine is no longer unlocked.");
    screenshot ("component-deactivated-" + GetParam());
}

// An editor that rebuilds its page makes the component again and again while the status lives on:
// every component follows the state, and one destroyed is told nothing more (under AddressSanitizer
// too).
TEST_P (ActivationComponentTest, ManyComponentsOfOneStatusFollowItAndGoSafely)
{
    std::unique_ptr<rsahex::ActivationComponent> activation;
    activation = std::make_unique<rsahex::ActivationComponent> (*status);
    activation = std::make_unique<rsahex::ActivationComponent> (*status);
    component = nullptr;

    auto key = folder.path + "/product.private";
    copyFixtureKey ("rsa1024.private", key);
    auto made = runProgram (RSAHEX_KEYFILE_EXECUTABLE,
                            { "--app", product, "--email", "jo@example.com", "--user", "Jo Bloggs", "--machines",
                              status->getOfflineMachineID().toStdString(), "--private-key", key });
    ASSERT_EQ (made.status, 0) << made.err;
    ASSERT_TRUE (status->applyKeyFile (made.out).succeeded);
    EXPECT_EQ (activation->getStateText(), "Unlocked.");

    // Unlocked: whom to, and Deactivate; neither the sign-in's address, Activate, the trial nor the offline rows.
    auto* licensed = titled (*activation, "Licensed to");
    ASSERT_NE (licensed, nullptr);
    EXPECT_TRUE (licensed->isVisible());
    EXPECT_EQ (dynamic_cast<juce::Label*> (licensed)->getText(), "Licensed to Jo Bloggs (jo@example.com).");

    for (auto* title : { "E-mail", "Activate", "Start trial", "Machine ID", "Open key file" })
        EXPECT_FALSE (titled (*activation, title)->isVisible()) << title;

    for (auto* title : { "Password", "Deactivate" })
        EXPECT_TRUE (titled (*activation, title)->isVisible()) << title;

    activation = nullptr;
    EXPECT_EQ (status->applyKeyFile ("not a key").code, "bad-key-file");
    rsahex::LicenceStatus other (juce::URL (server->url ("")), product,
                                 juce::String (fixtureKey ("rsa1024.public")).trim(),
                                 rsahex::LicenceStorage::inFile (juce::File (folder.path + "/licence")));
    EXPECT_TRUE (other.isUnlocked());
}

// A trial: Activate and the sign-in to buy, no Deactivate, and no second trial; when it runs out while
// the window is open, the component says so by itself.
TEST_P (ActivationComponentTest, ATrialRunsOutWhileItIsShown)
{
    ASSERT_EQ (
        unlockd ({ "product", "update", "--db", database.db, "--product", product, "--trial-days", "14" }).status, 0);
    juce::RelativeTime offset;
    rsahex::LicenceStatus::Options options;
    options.checkIntervalMs = 50;
    options.clock = [&offset] { return juce::Time::getCurrentTime() + offset; };
    component = nullptr;
    status = std::make_unique<rsahex::LicenceStatus> (
        juce::URL (server->url ("")), product, juce::String (fixtureKey ("rsa1024.public")).trim(),
        rsahex::LicenceStorage::inFile (juce::File (folder.path + "/licence")), options);
    component = std::make_unique<rsahex::ActivationComponent> (*status);
    component->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    component->setTopLeftPosition (0, 0);
    component->setVisible (true);
    ASSERT_TRUE (waitFor ([this] { return component->isShowing() && component->getPeer() != nullptr; }, 10));
    pump (500);

    clickAt (control ("Start trial"));
    ASSERT_TRUE (waitFor ([this] { return component->getStateText().startsWith ("Trial: 14 days left"); }))
        << component->getMessageText();
    screenshot ("component-trial-" + GetParam());

    for (auto* title : { "Start trial", "Deactivate" })
        EXPECT_FALSE (control (title).isVisible()) << title;

    for (auto* title : { "E-mail", "Password", "Activate" })
        EXPECT_TRUE (control (title).isVisible()) << title;

    offset = juce::RelativeTime::days (15);
    EXPECT_TRUE (
        waitFor ([this] { return component->getStateText().startsWith ("Locked again: the key file expired"); }, 10))
        << component->getStateText();
    EXPECT_FALSE (control ("Start trial").isVisible());
    screenshot ("component-trial-over-" + GetParam());
}

// Its colours are its own: set on it, the background is painted so, transparent too.
TEST_P (ActivationComponentTest, PaintsWithItsOwnColours)
{
    auto centreOf = [this]
    {
        auto image = component->createComponentSnapshot (component->getLocalBounds(), false);
        return image.getPixelAt (image.getWidth() - 3, image.getHeight() - 3);
    };

    component->setColour (rsahex::ActivationComponent::backgroundColourId, juce::Colours::red);
    EXPECT_EQ (centreOf(), juce::Colours::red);
    component->setColour (rsahex::ActivationComponent::backgroundColourId, juce::Colours::transparentBlack);
    EXPECT_EQ (centreOf().getAlpha(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, ActivationComponentTest, testing::Values ("sqlite", "postgresql"));
} // namespace
