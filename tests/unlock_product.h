// A product as the unlock tests build it: JUCE's TracktionMarketplaceStatus with a fixture's public
// key, one machine number, and the test server's address.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "unlock_server_process.h"

#include <juce_product_unlocking/juce_product_unlocking.h>

struct Product : juce::TracktionMarketplaceStatus
{
    Product (juce::String id, juce::String machine, juce::URL server, juce::String publicKeyName = "rsa1024.public")
        : productID (id), machineID (machine), publicKey (publicKeyName), serverURL (server)
    {
    }

    juce::String getProductID() override
    {
        return productID;
    }

    juce::RSAKey getPublicKey() override
    {
        return juce::RSAKey (juce::String (fixtureKey (publicKey.toStdString())).trim());
    }

    juce::StringArray getLocalMachineIDs() override
    {
        return { machineID };
    }

    juce::URL getServerAuthenticationURL() override
    {
        return serverURL;
    }

    juce::String getWebsiteName() override
    {
        return "the test server";
    }

    void saveState (const juce::String& s) override
    {
        state = s;
    }

    juce::String getState() override
    {
        return state;
    }

    juce::String productID, machineID, state, publicKey;
    juce::URL serverURL;
};
