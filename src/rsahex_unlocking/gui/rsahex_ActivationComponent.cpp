// The licence's controls, laid out to be read at a plug-in window's 400 x 300 and used from the keyboard.
// SPDX-License-Identifier: ISC
namespace rsahex
{
namespace
{
// Screen readers speak the title as the control's name; the one sentence serves as both
// description and help text.
void describe (juce::Component& c, const juce::String& title, const juce::String& description)
{
    c.setTitle (title);
    c.setDescription (description);
    c.setHelpText (description);
}
} // namespace

// The controls are added hidden, since refresh decides which of them show. The order at the end
// matters: the listener is registered, refresh sets texts and visibility, and setSize then gives
// the first layout with real bounds.
ActivationComponent::ActivationComponent (LicenceStatus& s) : status (s)
{
    for (auto* label :
         { &stateLabel, &licensedLabel, &emailLabel, &passwordLabel, &machineLabel, &dropLabel, &messageLabel })
        addChildComponent (label);

    for (auto* editor : { &email, &password, &machineID })
        addChildComponent (editor);

    for (auto* button : { &activateButton, &trialButton, &deactivateButton, &copyButton, &keyFileButton })
        addChildComponent (button);

    activateButton.setButtonText (TRANS ("Activate"));
    trialButton.setButtonText (TRANS ("Start trial"));
    deactivateButton.setButtonText (TRANS ("Deactivate"));
    copyButton.setButtonText (TRANS ("Copy"));
    keyFileButton.setButtonText (TRANS ("Open key file..."));
    stateLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    // A scale of 1 keeps JUCE from squeezing long text sideways to make it fit.
    stateLabel.setMinimumHorizontalScale (1.0f);
    licensedLabel.setMinimumHorizontalScale (1.0f);
    emailLabel.setText (TRANS ("E-mail"), juce::dontSendNotification);
    passwordLabel.setText (TRANS ("Password"), juce::dontSendNotification);
    machineLabel.setText (TRANS ("Machine ID"), juce::dontSendNotification);
    // An attached label follows its field's position and visibility by itself, which is why
    // resized never places these three labels.
    emailLabel.attachToComponent (&email, true);
    passwordLabel.attachToComponent (&password, true);
    machineLabel.attachToComponent (&machineID, true);
    dropLabel.setText (TRANS ("or drop one here"), juce::dontSendNotification);
    messageLabel.setJustificationType (juce::Justification::topLeft);
    messageLabel.setMinimumHorizontalScale (1.0f);

    password.setPasswordCharacter ((juce::juce_wchar) 0x2022);
    // Return and Escape still reach the parent components after this field has handled them.
    email.setEscapeAndReturnKeysConsumed (false);
    email.onReturnKey = [this] { activate(); };
    // The password field shows in every state, so Return has to choose the job. A running trial
    // counts as unlocked too, but there Return activates, so that a licence can take the trial's
    // place.
    password.onReturnKey = [this]
    {
        status.getLicenceState().isUnlocked() && status.getLicenceState().kind != LicenceState::Kind::trial
            ? deactivate()
            : activate();
    };
    machineID.setReadOnly (true);
    machineID.setCaretVisible (false);
    // The ID is read once, here; refresh does not fetch it again. The false keeps the editor from
    // sending a change message.
    machineID.setText (status.getOfflineMachineID(), false);

    describe (stateLabel, TRANS ("Licence state"), TRANS ("Whether this machine is unlocked, and until when"));
    describe (licensedLabel, TRANS ("Licensed to"), TRANS ("Whom this product is licensed to"));
    describe (email, TRANS ("E-mail"), TRANS ("The e-mail address of the licence"));
    describe (password, TRANS ("Password"),
              TRANS ("The licence's password; Return activates, or deactivates once unlocked"));
    describe (activateButton, TRANS ("Activate"), TRANS ("Unlock this machine with the e-mail address and password"));
    describe (trialButton, TRANS ("Start trial"), TRANS ("Unlock this machine for a trial without a licence"));
    describe (deactivateButton, TRANS ("Deactivate"),
              TRANS ("Free this machine from the licence, so that another can use it"));
    describe (machineID, TRANS ("Machine ID"), TRANS ("This machine's ID, for a key file made offline"));
    describe (copyButton, TRANS ("Copy machine ID"), TRANS ("Copy this machine's ID to the clipboard"));
    describe (keyFileButton, TRANS ("Open key file"),
              TRANS ("Choose a key file made offline for this machine; or drop one here"));
    describe (messageLabel, TRANS ("Message"), TRANS ("The licence server's last answer"));
    describe (emailLabel, TRANS ("E-mail label"), TRANS ("Names the e-mail field"));
    describe (passwordLabel, TRANS ("Password label"), TRANS ("Names the password field"));
    describe (machineLabel, TRANS ("Machine ID label"), TRANS ("Names the machine ID field"));
    describe (dropLabel, TRANS ("Drop hint"), TRANS ("A key file dropped on this window is applied"));
    describe (*this, TRANS ("Licence"), TRANS ("Activate, try or deactivate this product on this machine"));

    // Tab goes through the controls as they read, top to bottom.
    int order = 1;

    // The element type is spelled out because the pointers are to editors and buttons, from which
    // no common type would be deduced.
    for (auto* c :
         std::initializer_list<juce::Component*> { &email, &password, &activateButton, &trialButton, &deactivateButton,
                                                   &machineID, &copyButton, &keyFileButton })
    {
        c->setWantsKeyboardFocus (true);
        // Counting starts at 1 because JUCE takes 0 as no explicit order: email gets 1, password 2
        // and keyFileButton 8.
        c->setExplicitFocusOrder (order++);
    }

    activateButton.onClick = [this] { activate(); };
    deactivateButton.onClick = [this] { deactivate(); };
    trialButton.onClick = [this] { startTrial(); };
    keyFileButton.onClick = [this] { chooseKeyFile(); };
    copyButton.onClick = [this]
    {
        juce::SystemClipboard::copyTextToClipboard (machineID.getText());
        messageLabel.setText (TRANS ("The machine ID is on the clipboard."), juce::dontSendNotification);
    };

    // refresh never touches the visibility of these two labels, so they are shown here once and
    // stay.
    messageLabel.setVisible (true);
    stateLabel.setVisible (true);
    status.addListener (this);
    refresh();
    setSize (400, 300);
}

ActivationComponent::~ActivationComponent()
{
    // Without this the status would go on calling a deleted component. Requests still under way
    // are covered separately, by the weak references their callbacks hold.
    status.removeListener (this);
}

// The state passed in is ignored: refresh asks the status for it, so this path and the calls from
// setBusy and showResult work alike.
void ActivationComponent::licenceStateChanged (const LicenceState&)
{
    refresh();
}

void ActivationComponent::paint (juce::Graphics& g)
{
    // Its own colour, set on it or on its LookAndFeel; the window's background until either is.
    auto& lf = getLookAndFeel();
    // The check comes before findColour because a LookAndFeel asked for a colour it was never
    // given asserts and returns black.
    auto own = isColourSpecified (backgroundColourId) || lf.isColourSpecified (backgroundColourId);
    g.fillAll (own ? findColour (backgroundColourId) : lf.findColour (juce::ResizableWindow::backgroundColourId));

    if (dragging)
    {
        auto outline = isColourSpecified (dropOutlineColourId) || lf.isColourSpecified (dropOutlineColourId);
        g.setColour (outline ? findColour (dropOutlineColourId) : findColour (juce::TextButton::buttonOnColourId));
        g.drawRect (getLocalBounds(), 3);
    }
}

void ActivationComponent::resized()
{
    // At 400 x 300 this leaves 380 x 280. Rows are cut from the top in reading order, so the order
    // of the calls below is the order on screen.
    auto area = getLocalBounds().reduced (10);

    // A row of the height given, with the gap below it; a field's leaves room on its left for the label
    // attached to it.
    auto row = [&area] (int height, bool labelled)
    {
        auto r = area.removeFromTop (height);
        area.removeFromTop (6);
        return labelled ? r.withTrimmedLeft (80) : r;
    };
    auto place = [&row] (juce::Component& c, int height, bool labelled)
    {
        // A hidden control takes no row and those below move up, so visibility has to be settled
        // before the layout runs.
        if (c.isVisible())
            c.setBounds (row (height, labelled));
    };

    place (stateLabel, 40, false);
    place (licensedLabel, 26, false);
    place (email, 26, true);
    place (password, 26, true);

    // The row's buttons share it between those shown.
    juce::Array<juce::Component*> shown;

    for (auto* b : { &activateButton, &trialButton, &deactivateButton })
        if (b->isVisible())
            shown.add (b);

    if (! shown.isEmpty())
    {
        auto buttons = row (28, false);
        // Each button gets a third of the row however many are shown: 380 / 3 gives 126, or 122
        // after the 2 pixels trimmed on each side. A lone Deactivate therefore keeps its size and
        // sits at the left.
        auto width = buttons.getWidth() / 3;

        for (auto* b : shown)
            b->setBounds (buttons.removeFromLeft (width).reduced (2, 0));
    }

    // The machine ID stands for the whole offline group, since refresh shows or hides its five
    // parts together.
    if (machineID.isVisible())
    {
        auto offline = row (26, true);
        // Of the 300 pixels right of the label, the button's share is 60, 4 of them a gap, and the
        // ID keeps 240.
        copyButton.setBounds (offline.removeFromRight (60).withTrimmedLeft (4));
        machineID.setBounds (offline);
        auto keyFileRow = row (28, true);
        keyFileButton.setBounds (keyFileRow.removeFromLeft (160));
        dropLabel.setBounds (keyFileRow.withTrimmedLeft (6));
    }

    // The message takes whatever height is left: 70 pixels while locked with all rows shown, 136
    // once licensed.
    messageLabel.setBounds (area);
}

// What is shown follows the state: the sign-in and the offline key file while it is locked or a trial
// runs, whom it is licensed to and Deactivate once it is unlocked.
void ActivationComponent::refresh()
{
    auto state = status.getLicenceState();
    // A trial is told by the user and e-mail in its key. It unlocks the product but does not count
    // as licensed here, so the sign-in stays on view while it runs.
    auto trialKey = state.user == "Trial" && state.email == "trial";
    auto licensed = state.isUnlocked() && ! trialKey;
    // Either a trial key is present or the server has refused one since this component was made;
    // both hide Start trial.
    auto trialUsed = trialKey || trialRefused;

    stateLabel.setText (state.describe(), juce::dontSendNotification);
    // This replaces the general description set in the constructor, so that a screen reader gets
    // the current state.
    stateLabel.setDescription (state.describe());
    // When user and e-mail are the same text it is printed once. Translations must keep the words
    // USER and EMAIL as they are, because they are replaced after the lookup.
    auto whom = state.user == state.email ? TRANS ("Licensed to EMAIL.")
                                          : TRANS ("Licensed to USER (EMAIL).").replace ("USER", state.user);
    licensedLabel.setText (licensed ? whom.replace ("EMAIL", state.email) : juce::String(), juce::dontSendNotification);

    licensedLabel.setVisible (licensed);
    email.setVisible (! licensed);
    emailLabel.setVisible (! licensed);
    // Activating and deactivating both need the password, so it shows in either state.
    password.setVisible (true);
    passwordLabel.setVisible (true);
    activateButton.setVisible (! licensed);
    trialButton.setVisible (! licensed && ! trialUsed);
    deactivateButton.setVisible (licensed);

    for (auto* c :
         std::initializer_list<juce::Component*> { &machineID, &machineLabel, &copyButton, &keyFileButton, &dropLabel })
        c->setVisible (! licensed);

    deactivateButton.setEnabled (! busy);
    activateButton.setEnabled (! busy);
    trialButton.setEnabled (! busy);
    keyFileButton.setEnabled (! busy);
    // Changing a child's visibility does not make JUCE lay out its parent, so the rows are placed
    // again by hand.
    resized();

    // There is no handler until the component is in a window on screen, as during the
    // constructor's call.
    if (auto* handler = stateLabel.getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
}

// Marks a request as under way and disables the buttons that would start another. The end of a
// request comes through showResult, which clears the flag itself.
void ActivationComponent::setBusy (bool b)
{
    busy = b;

    if (b)
        messageLabel.setText (TRANS ("Asking the licence server..."), juce::dontSendNotification);

    refresh();
}

// Ends every job, whether the answer came from the server or from a key file. The flag is cleared
// before refresh, which would otherwise leave the buttons disabled.
void ActivationComponent::showResult (const LicenceStatus::Result& result)
{
    busy = false;
    messageLabel.setText (result.message, juce::dontSendNotification);
    messageLabel.setDescription (result.message);
    refresh();

    // The focus does not move to the message, so a screen reader has to be told to speak it.
    if (auto* handler = messageLabel.getAccessibilityHandler())
        handler->postAnnouncement (result.message, juce::AccessibilityHandler::AnnouncementPriority::medium);
}

void ActivationComponent::activate()
{
    // Return in a field gets here even while the button is disabled, so the flag is tested again.
    if (busy)
        return;

    // Spaces around the address are dropped, but those in a password count: a password of one
    // space is passed on, an address of one space is not.
    if (email.getText().trim().isEmpty() || password.getText().isEmpty())
    {
        messageLabel.setText (TRANS ("Give the licence's e-mail address and password."), juce::dontSendNotification);
        (email.getText().trim().isEmpty() ? email : password).grabKeyboardFocus();
        return;
    }

    // Busy goes on before the request is made; were the callback to run at once, setting it
    // afterwards would leave the buttons disabled.
    setBusy (true);
    // The component may be deleted before the answer comes; the weak reference then turns null and
    // the answer is dropped.
    juce::WeakReference<ActivationComponent> self (this);
    status.activate (email.getText().trim(), password.getText(),
                     [self] (const LicenceStatus::Result& r)
                     {
                         if (self != nullptr)
                         {
                             // After a failure the password stays, so that it can be corrected and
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

    // The e-mail field is hidden once licensed, so the licence's own address comes first and the
    // typed one serves only when the state has none.
    auto address =
        status.getLicenceState().email.isNotEmpty() ? status.getLicenceState().email : email.getText().trim();

    if (password.getText().isEmpty())
    {
        messageLabel.setText (TRANS ("Give the licence's password to deactivate this machine."),
                              juce::dontSendNotification);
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
            {
                // Once set, the refusal stays for the life of this component, whatever later
                // answers say. It is set before showResult, whose refresh reads it to hide the
                // button.
                self->trialRefused = self->trialRefused || r.code == "trial-used";
                self->showResult (r);
            }
        });
}

void ActivationComponent::chooseKeyFile()
{
    // The chooser is a member because launchAsync returns at once and the object must live until
    // its callback has run.
    chooser = std::make_unique<juce::FileChooser> (TRANS ("Open a key file"), juce::File(), "*");
    juce::WeakReference<ActivationComponent> self (this);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [self] (const juce::FileChooser& fc)
                          {
                              // A cancelled dialog gives an empty File, which changes nothing and
                              // shows no message.
                              if (self != nullptr && fc.getResult() != juce::File())
                                  self->applyKeyFile (fc.getResult());
                          });
}

// Both the chooser and a drop end here. A file of exactly 65536 bytes is still read; one byte more
// is turned away before loading.
void ActivationComponent::applyKeyFile (const juce::File& file)
{
    // A key file is a few kilobytes; anything far larger is not one.
    if (! file.existsAsFile() || file.getSize() > 65536)
    {
        // The refusal is built as a Result with the state unchanged, so it is shown and announced
        // like any other answer.
        showResult (
            { false, "bad-key-file", TRANS ("This is not a key file of this product."), status.getLicenceState() });
        return;
    }

    // This result is returned directly, with no callback, so no busy state is needed.
    showResult (status.applyKeyFile (file.loadFileAsString()));
}

bool ActivationComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    // A drag of several files is declined whole, since filesDropped applies just the first.
    return files.size() == 1;
}

void ActivationComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    // paint reads this flag to draw the outline, so each change of it needs a repaint.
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
    // A drop ends the drag without a call to fileDragExit, so the outline is taken away here too.
    dragging = false;
    repaint();
    applyKeyFile (juce::File (files[0]));
}
} // namespace rsahex
