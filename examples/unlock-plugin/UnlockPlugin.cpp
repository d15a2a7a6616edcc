// A plug-in with a licence: one LicenceStatus for the process, shared by every instance, an editor that
// shows the licence's controls, and a tone that plays only while the product is unlocked.
// SPDX-License-Identifier: ISC
#include <juce_audio_utils/juce_audio_utils.h>
#include <rsahex_unlocking/rsahex_unlocking.h>

namespace
{
juce::String setting (const juce::String& name, const juce::String& fallback)
{
    auto value = juce::SystemStats::getEnvironmentVariable (name, {});
    return value.isNotEmpty() ? value : fallback;
}

// The vendor's three facts (the server, the product's ID, its public key) and where the state lives.
// A SharedResourcePointer makes one for the whole process however many instances the host loads.
struct ProductLicence : rsahex::LicenceStatus
{
    ProductLicence()
        : LicenceStatus (juce::URL (setting ("UNLOCK_EXAMPLE_SERVER", "https://licences.example.com")),
                         setting ("UNLOCK_EXAMPLE_PRODUCT", "com.example.synth"),
                         setting ("UNLOCK_EXAMPLE_PUBLIC_KEY", "11,ad2f"), rsahex::LicenceStorage::inFile (stateFile()))
    {
        renewIfDue(); // silent while the key file is fresh
    }

    static juce::File stateFile()
    {
        auto fallback = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("Example Audio/Unlock Plugin/licence");
        return juce::File (setting ("UNLOCK_EXAMPLE_STATE", fallback.getFullPathName()));
    }
};

class Editor : public juce::AudioProcessorEditor
{
public:
    Editor (juce::AudioProcessor& p, rsahex::LicenceStatus& licence) : AudioProcessorEditor (p), activation (licence)
    {
        addAndMakeVisible (activation);
        setSize (400, 300);
    }

    void resized() override
    {
        activation.setBounds (getLocalBounds());
    }

private:
    rsahex::ActivationComponent activation;
};

class UnlockPlugin : public juce::AudioProcessor
{
public:
    UnlockPlugin() : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    void prepareToPlay (double rate, int) override
    {
        sampleRate = rate;
    }

    void releaseResources() override
    {
    }

    using AudioProcessor::processBlock;

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // Lock-free and wait-free: the audio thread may ask at every block.
        if (! licence->isUnlocked())
        {
            buffer.clear();
            return;
        }

        auto step = juce::MathConstants<double>::twoPi * 440.0 / sampleRate;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            auto sample = (float) (0.1 * std::sin (phase));
            phase = std::fmod (phase + step, juce::MathConstants<double>::twoPi);

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.setSample (channel, i, sample);
        }
    }

    juce::AudioProcessorEditor* createEditor() override
    {
        return new Editor (*this, *licence);
    }

    bool hasEditor() const override
    {
        return true;
    }

    const juce::String getName() const override
    {
        return "Unlock Plugin";
    }

    bool acceptsMidi() const override
    {
        return true;
    }

    bool producesMidi() const override
    {
        return false;
    }

    double getTailLengthSeconds() const override
    {
        return 0.0;
    }

    int getNumPrograms() override
    {
        return 1;
    }

    int getCurrentProgram() override
    {
        return 0;
    }

    void setCurrentProgram (int) override
    {
    }

    const juce::String getProgramName (int) override
    {
        return {};
    }

    void changeProgramName (int, const juce::String&) override
    {
    }

    // The licence is the product's, not the project's: nothing of it goes into the host's session.
    void getStateInformation (juce::MemoryBlock&) override
    {
    }
    void setStateInformation (const void*, int) override
    {
    }

private:
    juce::SharedResourcePointer<ProductLicence> licence;
    double sampleRate = 44100.0, phase = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnlockPlugin)
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new UnlockPlugin();
}
