// Key files, built with the dependency's XmlElement, Time and String exactly as its own writer builds
// them, the XML text encrypted with the transform.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_file.h"

#include "values.h"

#include <vector>

namespace rsahex
{
// Turns a licence into key file text and reads such text back. Writing runs through makeKeyFile,
// which puts a readable summary above the licence's XML, encrypted with the private key and
// written as hex after a "#". Reading runs in two steps: keyFileXml recovers the XML with the
// public key, then keyFileData picks out the fields. The attribute names and the byte order must
// stay the same on both sides.
static juce::XmlElement keyFileContent (const Licence& licence, juce::Time now)
{
    auto expires = licence.expiry.toMilliseconds() != 0;
    juce::XmlElement xml ("key");

    xml.setAttribute ("user", licence.user);
    xml.setAttribute ("email", licence.email);
    // The list has a different name when the licence expires, so a reader that looks only for
    // "mach" finds no machines in an expiring file.
    xml.setAttribute (expires ? "expiring_mach" : "mach", licence.machines);
    xml.setAttribute ("app", licence.app);
    // Milliseconds since 1970 in hex: 1000 is written as "3e8".
    xml.setAttribute ("date", juce::String::toHexString (now.toMilliseconds()));

    if (expires)
        xml.setAttribute ("expiryTime", juce::String::toHexString (licence.expiry.toMilliseconds()));

    return xml;
}

static juce::String keyFileComment (const Licence& licence, juce::Time now)
{
    juce::String comment;
    comment << "Keyfile for " << licence.app << juce::newLine;

    if (licence.user.isNotEmpty())
        comment << "User: " << licence.user << juce::newLine;

    comment << "Email: " << licence.email << juce::newLine << "Machine numbers: " << licence.machines << juce::newLine
            << "Created: " << now.toString (true, true);

    if (licence.expiry.toMilliseconds() != 0)
        comment << juce::newLine << "Expires: " << licence.expiry.toString (true, true);

    return comment;
}

// The XML's text, its first byte least significant, transformed with the private key.
static juce::String encryptedXml (const juce::XmlElement& xml, const Key& privateKey)
{
    juce::MemoryOutputStream text;
    text << xml.toString (juce::XmlElement::TextFormat().singleLine());

    // The text "AB", bytes 41 and 42 in hex, becomes the number 0x4241.
    BigNumber value (
        BN_lebin2bn (static_cast<const unsigned char*> (text.getData()), (int) text.getDataSize(), nullptr));
    check (value != nullptr);
    applyKey (privateKey, value.get());
    return hexDigitsOf (value.get());
}

juce::String makeKeyFile (const Licence& licence, const Key& privateKey, juce::Time now)
{
    auto asHex = "#" + encryptedXml (keyFileContent (licence, now), privateKey);

    juce::StringArray lines;
    lines.add (keyFileComment (licence, now));
    lines.add ({});

    const int charsPerLine = 70;

    // The "#" counts towards the first line, leaving it 69 digits. A text of 150 characters starts
    // lines at 0, 70 and 140, the last with 10.
    for (auto start = 0; start < asHex.length(); start += charsPerLine)
        lines.add (asHex.substring (start, start + charsPerLine));

    // The empty last entry makes the joined text end in a line break.
    lines.add ({});
    return lines.joinIntoString ("\r\n");
}

std::unique_ptr<juce::XmlElement> keyFileXml (const juce::String& keyFileText, const Key& publicKey)
{
    // The last "#" is the one to find, since the app or user name in the summary may contain
    // another.
    auto value = valueOfHex (keyFileText.fromLastOccurrenceOf ("#", false, false).trim());

    if (BN_is_zero (value.get()))
        return {};

    applyKey (publicKey, value.get());

    std::vector<unsigned char> bytes ((size_t) BN_num_bytes (value.get()));
    // Least significant byte first, undoing the order encryptedXml read them in.
    check (BN_bn2lebinpad (value.get(), bytes.data(), (int) bytes.size()) == (int) bytes.size());
    auto* text = reinterpret_cast<const char*> (bytes.data());

    // A key that doesn't match leaves arbitrary bytes, while fromUTF8 needs valid UTF-8.
    if (! juce::CharPointer_UTF8::isValidString (text, (int) bytes.size()))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, (int) bytes.size()));
}

static juce::StringArray machineNumbers (const juce::XmlElement& xml, juce::StringRef attributeName)
{
    juce::StringArray numbers;
    numbers.addTokens (xml.getStringAttribute (attributeName), ",; ", juce::StringRef());
    numbers.trim();
    // "a, b" splits at both the comma and the space, leaving an empty entry between.
    numbers.removeEmptyStrings();
    return numbers;
}

KeyFileData keyFileData (const juce::XmlElement& xml)
{
    KeyFileData data;
    data.licensee = xml.getStringAttribute ("user");
    data.email = xml.getStringAttribute ("email");
    data.appID = xml.getStringAttribute ("app");

    // Only a key file with both attributes expires; any other is read for its "mach" list.
    data.expires = xml.hasAttribute ("expiryTime") && xml.hasAttribute ("expiring_mach");
    data.machineNumbers = machineNumbers (xml, data.expires ? "expiring_mach" : "mach");

    if (data.expires)
        data.expiryTime = juce::Time (xml.getStringAttribute ("expiryTime").getHexValue64());

    return data;
}
} // namespace rsahex
