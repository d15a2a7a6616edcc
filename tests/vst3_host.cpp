// A small VST3 host for the plug-in example's test: loads the plug-in twice, plays a block through each,
// and prints whether each was silent; then destroys one and plays the other again.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

namespace
{
bool silent (juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
    return buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: vst3_host PLUGIN.vst3\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, juce::File (juce::String (argv[1])).getFullPathName());

    if (types.isEmpty())
    {
        std::cerr << "vst3_host: no plug-in in " << argv[1] << "\n";
        return 1;
    }

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    for (int i = 0; i < 2; ++i)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], 44100.0, 512, error);

        if (instance == nullptr)
        {
            std::cerr << "vst3_host: " << error << "\n";
            return 1;
        }

        instance->enableAllBuses();
        instance->prepareToPlay (44100.0, 512);
        instances.push_back (std::move (instance));
    }

    // The licence's state is read at the instances' start; the message loop lets them settle.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    for (auto& instance : instances)
        std::cout << (silent (*instance) ? "silent" : "sound") << "\n";

    instances.front()->releaseResources();
    instances.front() = nullptr;
    std::cout << (silent (*instances.back()) ? "silent" : "sound") << "\n";
    instances.back()->releaseResources();
    instances.clear();
    return 0;
}
