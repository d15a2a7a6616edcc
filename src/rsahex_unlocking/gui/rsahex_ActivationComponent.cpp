// The licence's controls, laid out to be read at a plug-in window's 400 x 300 and used from the keyboard.
namespace rsahex
{
namespace
{
// The title and description go to accessibility clients and the help text repeats the description,
// so one wording serves each of them.
void describe (juce::Component& c, const juce::String& title, const juce::String& description)
{
    c.setTitle (title);
    c.setDescription (description);
    c.setHelpText (description);
}
} // namespace

// The destructor writes to the status passed here, so it must outlive this component.
ActivationComponent::ActivationComponent (LicenceStatus& s) : status (s)
{
    for (auto* label : { &stateLabel, &emailLabel, &passwordLabel, &machineLabel, &dropLabel, &messageLabel })
        addAndMakeVisible (label);

    for (auto* editor : { &email, &password, &machineID })
        addAndMakeVisible (editor);

    for (auto* button : { &activateButton, &trialButton, &deactivateButton, &copyButton, &keyFileButton })
        addAndMakeVisible (button);

    stateLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    // A minimum scale of 1 stops the label squeezing long text narrower to make it fit.
    stateLabel.setMinimumHorizontalScale (1.0f);
    emailLabel.setText ("E-mail", juce::dontSendNotification);
    passwordLabel.setText ("Password", juce::dontSendNotification);
    machineLabel.setText ("Machine ID", juce::dontSendNotification);
    // An attached label sits at the left of its field and follows it, so resized() gives these
    // three no bounds and only leaves room for them.
    emailLabel.attachToComponent (&email, true);
    passwordLabel.attachToComponent (&password, true);
    machineLabel.attachToComponent (&machineID, true);
    dropLabel.setText ("or drop one here", juce::dontSendNotification);
    messageLabel.setJustificationType (juce::Justification::topLeft);
    messageLabel.setMinimumHorizontalScale (1.0f);

    password.setPasswordCharacter ((juce::juce_wchar) 0x2022);
    // Return and Escape also travel on to the parent components; onReturnKey still runs first.
    email.setEscapeAndReturnKeysConsumed (false);
    email.onReturnKey = [this] { activate(); };
    password.onReturnKey = [this] { activate(); };
    machineID.setReadOnly (true);
    machineID.setCaretVisible (false);
    machineID.setText (status.getOfflineMachineID(), false);

    describe (stateLabel, "Licence state", "Whether this machine is unlocked, and until when");
    describe (email, "E-mail", "The e-mail address of the licence");
    describe (password, "Password", "The licence's password; Return activates");
    describe (activateButton, "Activate", "Unlock this machine with the e-mail address and password");
    describe (trialButton, "Start trial", "Unlock this machine for a trial without a licence");
    describe (deactivateButton, "Deactivate", "Free this machine from the licence, so that another can use it");
    describe (machineID, "Machine ID", "This machine's ID, for a key file made offline");
    describe (copyButton, "Copy machine ID", "Copy this machine's ID to the clipboard");
    describe (keyFileButton, "Open key file", "Choose a key file made offline for this machine; or drop one here");
    describe (messageLabel, "Message", "The licence server's last answer");
    describe (emailLabel, "E-mail label", "Names the e-mail field");
    describe (passwordLabel, "Password label", "Names the password field");
    describe (machineLabel, "Machine ID label", "Names the machine ID field");
    describe (dropLabel, "Drop hint", "A key file dropped on this window is applied");
    describe (*this, "Licence", "Activate, try or deactivate this product on this machine");

    // Tab goes through the controls as they read, top to bottom.
    int order = 1;

    // The list's type is spelled out because editors and buttons share only the Component base.
    // Orders run from 1 (email) to 8 (keyFileButton), since JUCE takes 0 as no explicit order.
    for (auto* c :
         std::initializer_list<juce::Component*> { &email, &password, &activateButton, &trialButton, &deactivateButton,
                                                   &machineID, &copyButton, &keyFileButton })
    {
        c->setWantsKeyboardFocus (true);
        c->setExplicitFocusOrder (order++);
    }

    activateButton.onClick = [this] { activate(); };
    deactivateButton.onClick = [this] { deactivate(); };
    trialButton.onClick = [this] { startTrial(); };
    keyFileButton.onClick = [this] { chooseKeyFile(); };
    copyButton.onClick = [this]
    {
        juce::SystemClipboard::copyTextToClipboard (machineID.getText());
        messageLabel.setText ("The machine ID is on the clipboard.", juce::dontSendNotification);
    };

    // onStateChange holds a single callback, so the one found here is kept and called first from
    // the new one; otherwise its owner would stop hearing of changes.
    previousOnStateChange = status.onStateChange;
    status.onStateChange = [this] (const LicenceState& state)
    {
        if (previousOnStateChange)
            previousOnStateChange (state);

        refresh();
    };

    refresh();
    // Setting the size calls resized(), so it comes once the children are set up.
    setSize (400, 300);
}

// The installed callback captures this, so it must be gone before the component is. Each component
// puts back what it found: where two share one status, the one made later has to be destroyed
// first.
ActivationComponent::~ActivationComponent()
{
    status.onStateChange = previousOnStateChange;
}

void ActivationComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));

    if (dragging)
    {
        g.setColour (findColour (juce::TextButton::buttonOnColourId));
        g.drawRect (getLocalBounds(), 3);
    }
}

void ActivationComponent::resized()
{
    auto area = getLocalBounds().reduced (10);
    // Each call cuts its strip off the top of the shared area plus a gap of 6, so the order of the
    // calls is the order on screen. At 400 x 300 the area starts as 380 x 280; the six rows and
    // their gaps take 210, which leaves 70 for the message.
    auto row = [&area] (int height)
    {
        auto r = area.removeFromTop (height);
        area.removeFromTop (6);
        return r;
    };

    stateLabel.setBounds (row (40));
    auto labelled = [] (juce::Rectangle<int> r) { return r.withTrimmedLeft (80); };
    email.setBounds (labelled (row (26)));
    password.setBounds (labelled (row (26)));

    auto buttons = row (28);
    // The division rounds down, so the last button takes the remainder: of 380, two get 126 and
    // deactivateButton 128, each less its margins.
    auto third = buttons.getWidth() / 3;
    activateButton.setBounds (buttons.removeFromLeft (third).reduced (2, 0));
    trialButton.setBounds (buttons.removeFromLeft (third).reduced (2, 0));
    deactivateButton.setBounds (buttons.reduced (2, 0));

    auto offline = labelled (row (26));
    copyButton.setBounds (offline.removeFromRight (60).withTrimmedLeft (4));
    machineID.setBounds (offline);
    auto keyFileRow = labelled (row (28));
    keyFileButton.setBounds (keyFileRow.removeFromLeft (160));
    dropLabel.setBounds (keyFileRow.withTrimmedLeft (6));
    messageLabel.setBounds (area);
}

// Derives the state text and the buttons' enabling from the status and busy together, so it must
// run after either changes. It asks the status afresh instead of relying on a state handed to a
// callback.
void ActivationComponent::refresh()
{
    auto state = status.getLicenceState();
    stateLabel.setText (state.describe(), juce::dontSendNotification);
    stateLabel.setDescription (state.describe());
    deactivateButton.setEnabled (! busy && state.kind != LicenceState::Kind::locked);
    activateButton.setEnabled (! busy);
    trialButton.setEnabled (! busy && ! state.isUnlocked());
    keyFileButton.setEnabled (! busy);

    // There is no handler while the component is in no window, as during the constructor's call.
    if (auto* handler = stateLabel.getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
}

void ActivationComponent::setBusy (bool b)
{
    busy = b;

    if (b)
        messageLabel.setText ("Asking the licence server...", juce::dontSendNotification);

    refresh();
}

// Ends a request, and also reports a key file's outcome. busy is cleared before refresh(), which
// would otherwise leave the buttons disabled.
void ActivationComponent::showResult (const LicenceStatus::Result& result)
{
    busy = false;
    messageLabel.setText (result.message, juce::dontSendNotification);
    messageLabel.setDescription (result.message);
    refresh();

    // Focus does not move to the message, so a screen reader is told to speak it.
    if (auto* handler = messageLabel.getAccessibilityHandler())
        handler->postAnnouncement (result.message, juce::AccessibilityHandler::AnnouncementPriority::medium);
}

void ActivationComponent::activate()
{
    // Return in either field gets here too, so disabling the button alone would not stop a second
    // request.
    if (busy)
        return;

    // The address is trimmed but the password is not: an address of two spaces counts as missing,
    // a password of two spaces is sent as typed.
    if (email.getText().trim().isEmpty() || password.getText().isEmpty())
    {
        messageLabel.setText ("Give the licence's e-mail address and password.", juce::dontSendNotification);
        (email.getText().trim().isEmpty() ? email : password).grabKeyboardFocus();
        return;
    }

    // Set before the request, so that showResult() has the last word on busy however soon the
    // answer comes.
    setBusy (true);
    // The answer may arrive after the window is closed; the weak reference is then null and the
    // answer is dropped.
    juce::WeakReference<ActivationComponent> self (this);
    status.activate (email.getText().trim(), password.getText(),
                     [self] (const LicenceStatus::Result& r)
                     {
                         if (self != nullptr)
                         {
                             // After a failure the password stays, so that it can be corrected or
                             // sent again.
                             if (r.succeeded)
                                 self->password.clear();

                             self->showResult (r);
                         }
                     });
}

void ActivationComponent::deactivate()
{
    if (busy)
        return;

    // With the e-mail field empty, the address the status holds is used, so only the password must
    // be typed.
    auto address = email.getText().trim().isNotEmpty() ? email.getText().trim() : status.getUserEmail();

    if (password.getText().isEmpty())
    {
        messageLabel.setText ("Give the licence's password to deactivate this machine.", juce::dontSendNotification);
        password.grabKeyboardFocus();
        return;
    }

    setBusy (true);
    juce::WeakReference<ActivationComponent> self (this);
    status.deactivate (address, password.getText(),
                       [self] (const LicenceStatus::Result& r)
                       {
                           if (self != nullptr)
                           {
                               if (r.succeeded)
                                   self->password.clear();

                               self->showResult (r);
                           }
                       });
}

void ActivationComponent::startTrial()
{
    if (busy)
        return;

    setBusy (true);
    juce::WeakReference<ActivationComponent> self (this);
    status.startTrial (
        [self] (const LicenceStatus::Result& r)
        {
            if (self != nullptr)
                self->showResult (r);
        });
}

void ActivationComponent::chooseKeyFile()
{
    // launchAsync() returns at once, so the chooser is kept in a member; a local one would be
    // destroyed while its dialog is open.
    chooser = std::make_unique<juce::FileChooser> ("Open a key file", juce::File(), "*");
    juce::WeakReference<ActivationComponent> self (this);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [self] (const juce::FileChooser& fc)
                          {
                              // A cancelled dialog gives an empty File, which leaves everything as
                              // it was.
                              if (self != nullptr && fc.getResult() != juce::File())
                                  self->applyKeyFile (fc.getResult());
                          });
}

// Both the chooser and a drop end here, and either can bring any kind of file. The size is checked
// before loading, so a huge file is never read into memory: 65536 bytes pass, 65537 do not.
void ActivationComponent::applyKeyFile (const juce::File& file)
{
    // A key file is a few kilobytes; anything far larger is not one.
    if (! file.existsAsFile() || file.getSize() > 65536)
    {
        // Nothing was applied, so the result carries the licence state as it stands.
        showResult ({ false, "bad-key-file", "This is not a key file of this product.", status.getLicenceState() });
        return;
    }

    showResult (status.applyKeyFile (file.loadFileAsString()));
}

bool ActivationComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    // filesDropped() reads only the first name, so a drag of several files is turned down here.
    return files.size() == 1;
}

void ActivationComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    dragging = true;
    repaint();
}

void ActivationComponent::fileDragExit (const juce::StringArray&)
{
    dragging = false;
    repaint();
}

void ActivationComponent::filesDropped (const juce::StringArray& files, int, int)
{
    // JUCE sends no fileDragExit() after a drop, so the border is taken away here.
    dragging = false;
    repaint();
    applyKeyFile (juce::File (files[0]));
}
} // namespace rsahex
