// The licence's controls in a product's window: activate, trial, offline key file, deactivate, and the state.
// SPDX-License-Identifier: ISC
#pragma once

namespace rsahex
{
class ActivationComponent : public juce::Component, public juce::FileDragAndDropTarget, private LicenceStatus::Listener
{
public:
    // Set these with setColour on the component (or on a LookAndFeel); the background is the
    // LookAndFeel's window background until one is set, and may be transparent.
    enum ColourIds
    {
        backgroundColourId = 0x7a5e001,
        dropOutlineColourId = 0x7a5e002
    };

    // The status must outlive the component; any number of components may show one status.
    explicit ActivationComponent (LicenceStatus&);
    ~ActivationComponent() override;

    void resized() override;
    void paint (juce::Graphics&) override;

    bool isInterestedInFileDrag (const juce::StringArray&) override;
    void filesDropped (const juce::StringArray&, int, int) override;
    void fileDragEnter (const juce::StringArray&, int, int) override;
    void fileDragExit (const juce::StringArray&) override;

    // A key file's text, as dropping or choosing it gives it.
    void applyKeyFile (const juce::File&);

    // The line that shows the state, and the last request's message (for tests and screen readers alike).
    juce::String getStateText() const
    {
        return stateLabel.getText();
    }
    juce::String getMessageText() const
    {
        return messageLabel.getText();
    }

private:
    void activate();
    void deactivate();
    void startTrial();
    void chooseKeyFile();
    void showResult (const LicenceStatus::Result&);
    void refresh();
    void setBusy (bool);
    void licenceStateChanged (const LicenceState&) override;

    LicenceStatus& status;

    juce::Label stateLabel, licensedLabel, emailLabel, passwordLabel, machineLabel, dropLabel, messageLabel;
    juce::TextEditor email, password, machineID;
    juce::TextButton activateButton { "Activate" }, trialButton { "Start trial" }, deactivateButton { "Deactivate" },
        copyButton { "Copy" }, keyFileButton { "Open key file..." };
    std::unique_ptr<juce::FileChooser> chooser;
    bool dragging = false, busy = false, trialRefused = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ActivationComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ActivationComponent)
};
} // namespace rsahex
