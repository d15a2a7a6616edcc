// The key-file tools end to end: key files from rsahex-keyfile read by JUCE's own OnlineUnlockStatus,
// and key pairs from rsahex-keypair.
#include "run_tool.h"

#include <fstream>
#include <gtest/gtest.h>
#include <juce_product_unlocking/juce_product_unlocking.h>
#include <sys/stat.h>

namespace
{
const std::string tools = RSAHEX_TOOLS_DIR;
const std::string keys = RSAHEX_KEYS_DIR;

std::string readFile (const std::string& path)
{
    std::ifstream file (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (file), {} };
}

// What a product does with a key file: its own ID, its public key, the machine it runs on.
struct Product : juce::OnlineUnlockStatus
{
    Product (juce::String id, juce::String machine) : productID (id), machineID (machine)
    {
    }

    juce::String getProductID() override
    {
        return productID;
    }

    bool doesProductIDMatch (const juce::String& returnedID) override
    {
        return returnedID == productID;
    }

    juce::RSAKey getPublicKey() override
    {
        return juce::RSAKey (juce::String (readFile (keys + "/rsa1024.public")).trim());
    }

    juce::StringArray getLocalMachineIDs() override
    {
        return { machineID };
    }

    void saveState (const juce::String& s) override
    {
        state = s;
    }

    juce::String getState() override
    {
        return state;
    }

    juce::String getWebsiteName() override
    {
        return "example.com";
    }

    juce::URL getServerAuthenticationURL() override
    {
        return {};
    }

    juce::String readReplyFromWebserver (const juce::String&, const juce::String&) override
    {
        return {};
    }

    juce::String productID, machineID, state;
};

class KeyFile : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv ("RSAHEX", RSAHEX_EXECUTABLE, 1);
    }

    // Makes a key file for the given options and returns its text.
    std::string make (std::vector<std::string> options)
    {
        options.insert (options.end(), { "--private-key", keys + "/rsa1024.private" });
        auto outcome = runProgram (tools + "/rsahex-keyfile", options);

        EXPECT_EQ (outcome.err, "");
        EXPECT_EQ (outcome.status, 0);
        return outcome.out;
    }

    const std::string email = "j\xc3\xb6+<\"&'>@example.com"; // non-ASCII and every XML special character
    const std::vector<std::string> purchase = { "--app",  "com.acme.synth", "--email",    email,
                                                "--user", "Jo Q",           "--machines", "M1, M2;M3" };
};

TEST_F (KeyFile, UnlocksOnlyTheListedMachinesOfItsProduct)
{
    auto keyFile = juce::String (make (purchase));

    Product listed ("com.acme.synth", "m2");
    EXPECT_TRUE (listed.applyKeyFile (keyFile));
    EXPECT_TRUE (listed.isUnlocked());
    EXPECT_EQ (listed.getUserEmail(), juce::String::fromUTF8 (email.c_str()));
    EXPECT_EQ (listed.getExpiryTime().toMilliseconds(), 0);

    Product unlisted ("com.acme.synth", "M4");
    EXPECT_FALSE (unlisted.applyKeyFile (keyFile));
    EXPECT_FALSE (unlisted.isUnlocked());

    Product otherProduct ("com.acme.drums", "M1");
    EXPECT_FALSE (otherProduct.applyKeyFile (keyFile));
    EXPECT_FALSE (otherProduct.isUnlocked());
}

TEST_F (KeyFile, ExpiringKeyFileExpiresAtItsDate)
{
    auto options = purchase;
    options.insert (options.end(), { "--expires", "2031-05-17" });

    Product product ("com.acme.synth", "M3");
    EXPECT_TRUE (product.applyKeyFile (juce::String (make (options))));
    EXPECT_FALSE (product.isUnlocked());
    // 2031-05-17 00:00:00 UTC
    EXPECT_EQ (product.getExpiryTime().toMilliseconds(), juce::int64 (1936742400) * 1000);
}

TEST_F (KeyFile, HasTheLayoutOfJucesOwnKeyFiles)
{
    auto text = make (purchase);
    auto data = text.substr (text.find ("\r\n\r\n#") + 4);

    EXPECT_EQ (text.rfind ("Keyfile for com.acme.synth\r\nUser: Jo Q\r\n", 0), 0u) << text;
    ASSERT_GT (data.size(), 72u);
    EXPECT_EQ (data.find ("\r\n"), 70u);
    EXPECT_EQ (data.substr (data.size() - 2), "\r\n");
    EXPECT_EQ (data.find_first_not_of ("#0123456789abcdef\r\n"), std::string::npos);
}

TEST_F (KeyFile, ShowPrintsTheXmlOrSaysItDoesNotDecrypt)
{
    auto path = testing::TempDir() + "/show.key";
    std::ofstream (path, std::ios::binary) << make (purchase);

    auto shown = runProgram (tools + "/rsahex-keyfile", { "--show", path, "--public-key", keys + "/rsa1024.public" });
    EXPECT_EQ (shown.status, 0);
    EXPECT_EQ (shown.out.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <key user=\"Jo Q\" email=\"j\xc3\xb6+&lt;"
                                "&quot;&amp;&apos;&gt;@example.com\" mach=\"M1, M2;M3\" app=\"com.acme.synth\" date=\"",
                                0),
               0u)
        << shown.out;

    auto wrongKey = runProgram (tools + "/rsahex-keyfile", { "--show", path, "--public-key", keys + "/rsa512.public" });
    EXPECT_EQ (wrongKey.status, 1);
    EXPECT_EQ (wrongKey.out, "");
    EXPECT_EQ (wrongKey.err,
               "rsahex-keyfile: " + path + " does not decrypt with the public key in " + keys + "/rsa512.public\n");
}

TEST_F (KeyFile, BadOptionsAreRefused)
{
    const std::vector<std::string> bad[] = {
        {},
        { "--app", "a", "--email", "e", "--user", "u", "--machines", "m" }, // no private key
        { "--app", "", "--email", "e", "--user", "u", "--machines", "m", "--private-key", keys + "/rsa512.private" },
        { "--app", "a", "--email", "e", "--user", "u", "--machines", " ;,", "--private-key", keys + "/rsa512.private" },
        { "--app", "a", "--email", "e", "--user", "u", "--machines", "m", "--private-key", keys + "/rsa512.private",
          "--expires", "2031-02-30" },
        { "--app", "a", "--email", "\xff", "--user", "u", "--machines", "m", "--private-key",
          keys + "/rsa512.private" },
        { "--app", "a", "--email", "e", "--user", "u", "--machines", "m", "--private-key", tools + "/missing" },
        { "--app", "a", "--email", "e", "--user", "u", "--machines", "m", "--private-key", keys + "/rsa512.private",
          "--colour" },
    };

    for (auto& options : bad)
    {
        auto outcome = runProgram (tools + "/rsahex-keyfile", options);
        SCOPED_TRACE (testing::Message() << "case " << &options - bad);

        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err.rfind ("rsahex-keyfile: ", 0), 0u);
    }
}

class KeyPairTool : public testing::Test
{
protected:
    std::string dir = testing::TempDir() + "/keypair-" + std::to_string (getpid());
    std::string publicFile = dir + "/public", privateFile = dir + "/private";

    void SetUp() override
    {
        mkdir (dir.c_str(), 0700);
    }

    void TearDown() override
    {
        unlink (publicFile.c_str());
        unlink (privateFile.c_str());
        rmdir (dir.c_str());
    }

    Outcome keypair (const std::string& bits)
    {
        return runProgram (tools + "/rsahex-keypair", { bits, publicFile, privateFile });
    }
};

TEST_F (KeyPairTool, HalvesUndoEachOtherAndThePrivateOneIsOwnerOnly)
{
    auto oldMask = umask (0);
    auto outcome = keypair ("512");
    umask (oldMask);

    ASSERT_EQ (outcome.status, 0) << outcome.err;
    EXPECT_EQ (outcome.out + outcome.err, "");

    struct stat info;
    ASSERT_EQ (stat (privateFile.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    auto publicKey = readFile (publicFile), privateKey = readFile (privateFile);
    EXPECT_EQ (publicKey.rfind ("10001,", 0), 0u);
    EXPECT_EQ (publicKey.substr (publicKey.find (',')), privateKey.substr (privateKey.find (',')));
    publicKey.pop_back();
    privateKey.pop_back();

    auto encoded = runTool ({ "-e", "abc", privateKey });
    encoded.out.pop_back();
    EXPECT_EQ (runTool ({ "-d", encoded.out, publicKey }).out, "636261\n");
}

TEST_F (KeyPairTool, NeverOverwritesAndRefusesBadSizes)
{
    std::ofstream (publicFile) << "keep me\n";

    for (auto bits : { "1024", "511", "1024x", "", "99999999999999999999" })
    {
        auto outcome = keypair (bits);
        SCOPED_TRACE (bits);

        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.err.rfind ("rsahex-keypair: ", 0), 0u);
        EXPECT_EQ (std::count (outcome.err.begin(), outcome.err.end(), '\n'), 1);
    }

    EXPECT_EQ (readFile (publicFile), "keep me\n");
    EXPECT_NE (access (privateFile.c_str(), F_OK), 0);
}
} // namespace
