// Key files for JUCE's product unlocking: made as its KeyGeneration writes them, read as its
// OnlineUnlockStatus reads them, with the transform of this library.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "transform.h"

#include <memory>

namespace rsahex
{
// What a key file grants.
struct Licence
{
    juce::String app, email, user, machines;
    juce::Time expiry; // the epoch, zero, for a key file that does not expire
};

// The text KeyGeneration::generateKeyFile, or generateExpiringKeyFile for a licence with an expiry,
// writes for the licence and the private key at the time given.
juce::String makeKeyFile (const Licence& licence, const Key& privateKey, juce::Time now);

// The XML that a product's public key finds in a key file; none when its data does not decrypt to XML.
std::unique_ptr<juce::XmlElement> keyFileXml (const juce::String& keyFileText, const Key& publicKey);

// What a product takes from that XML.
struct KeyFileData
{
    juce::String licensee, email, appID;
    juce::StringArray machineNumbers;
    bool expires = false;
    juce::Time expiryTime;
};

KeyFileData keyFileData (const juce::XmlElement& xml);
} // namespace rsahex
