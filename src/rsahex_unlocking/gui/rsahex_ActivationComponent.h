// The licence's controls in a product's window: activate, trial, offline key file, deactivate, and the state.
#pragma once

namespace rsahex
{
class ActivationComponent : public juce::Component, public juce::FileDragAndDropTarget
{
public:
    // The status must outlive the component.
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

    LicenceStatus& status;
    std::function<void (const LicenceState&)> previousOnStateChange;

    juce::Label stateLabel, emailLabel, passwordLabel, machineLabel, dropLabel, messageLabel;
    juce::TextEditor email, password, machineID;
    juce::TextButton activateButton { "Activate" }, trialButton { "Start trial" }, deactivateButton { "Deactivate" },
        copyButton { "Copy" }, keyFileButton { "Open key file..." };
    std::unique_ptr<juce::FileChooser> chooser;
    bool dragging = false, busy = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ActivationComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ActivationComponent)
};
} // namespace rsahex
