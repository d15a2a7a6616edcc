// A product's window with the licence's controls: the server, product and key from the command line
// or the environment, as a vendor would build them in.
// SPDX-License-Identifier: ISC
#include <rsahex_unlocking/rsahex_unlocking.h>

namespace
{
juce::String setting (const juce::String& name, const juce::String& fallback)
{
    auto value = juce::SystemStats::getEnvironmentVariable (name, {});
    return value.isNotEmpty() ? value : fallback;
}

class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (rsahex::LicenceStatus& licence)
        : DocumentWindow ("Unlock Example", juce::Colours::darkgrey, DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new rsahex::ActivationComponent (licence), true);
        setResizable (true, false);
        centreWithSize (400, 300);
        setVisible (true);
    }

    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }
};

class UnlockExample : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override
    {
        return "Unlock Example";
    }
    const juce::String getApplicationVersion() override
    {
        return "1.0.0";
    }

    void initialise (const juce::String&) override
    {
        // The vendor's own three facts: where the server is, the product's ID, its public key.
        auto stateFile = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                             .getChildFile ("UnlockExample/licence");
        licence = std::make_unique<rsahex::LicenceStatus> (
            juce::URL (setting ("UNLOCK_EXAMPLE_SERVER", "https://licences.example.com")),
            setting ("UNLOCK_EXAMPLE_PRODUCT", "com.example.synth"), setting ("UNLOCK_EXAMPLE_PUBLIC_KEY", "11,ad2f"),
            rsahex::LicenceStorage::inFile (setting ("UNLOCK_EXAMPLE_STATE", stateFile.getFullPathName())));
        licence->renewIfDue();
        window = std::make_unique<MainWindow> (*licence);
    }

    void shutdown() override
    {
        window = nullptr;
        licence = nullptr;
    }

private:
    std::unique_ptr<rsahex::LicenceStatus> licence;
    std::unique_ptr<MainWindow> window;
};
} // namespace

START_JUCE_APPLICATION (UnlockExample)
