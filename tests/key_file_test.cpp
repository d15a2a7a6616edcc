// The key-file tools end to end: key files from rsahex-keyfile read by JUCE's own OnlineUnlockStatus,
// and key pairs from rsahex-keypair.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "run_tool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <juce_product_unlocking/juce_product_unlocking.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace
{
// Both folders are string macros set by the build: one holds the tools, the other the fixed key
// pairs the tests read.
const std::string tools = RSAHEX_TOOLS_DIR;
const std::string keys = RSAHEX_KEYS_DIR;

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

    // The comparison is exact, so a difference in letter case alone already counts as another
    // product.
    bool doesProductIDMatch (const juce::String& returnedID) override
    {
        return returnedID == productID;
    }

    // This is the public half of the pair that KeyFile::SetUp copies, so a key file signed with
    // that fixture's private key decrypts here. The trim takes off the line end that follows the
    // key in its file.
    juce::RSAKey getPublicKey() override
    {
        return juce::RSAKey (juce::String (readFile (keys + "/rsa1024.public")).trim());
    }

    juce::StringArray getLocalMachineIDs() override
    {
        return { machineID };
    }

    // The state stays in memory, so every Product starts out locked and no test sees what another
    // one unlocked.
    void saveState (const juce::String& s) override
    {
        state = s;
    }

    juce::String getState() override
    {
        return state;
    }

    // The base class is abstract and asks for this and the next two methods too. Applying a key
    // file needs no server, so placeholders are enough.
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

// A folder of the test's own, with the 1024-bit pair in it and the private key its owner's alone.
class KeyFile : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/key-file-test-XXXXXX";
        ASSERT_NE (mkdtemp (name), nullptr);
        dir = name;
        privateKey = dir + "/synth.private";
        publicKey = dir + "/synth.public";
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a tool opens it.
        std::ofstream (privateKey) << readFile (keys + "/rsa1024.private");
        std::ofstream (publicKey) << readFile (keys + "/rsa1024.public");
        // rsahex-keyfile refuses a private key that others may read, as the mode 0644 case further
        // down shows, so without this every make() would fail.
        chmod (privateKey.c_str(), 0600);
    }

    // The path comes from mkdtemp and holds nothing the shell would treat specially, so it goes in
    // unquoted.
    void TearDown() override
    {
        std::system (("rm -rf " + dir).c_str());
    }

    Outcome keyfile (const std::vector<std::string>& options)
    {
        return runProgram (RSAHEX_KEYFILE_EXECUTABLE, options);
    }

    // Makes a key file for the given options and returns its text.
    std::string make (std::vector<std::string> options)
    {
        // The options came in by value, so the caller's list stays without the key. A caller must
        // not pass --private-key itself, since an option given twice is refused.
        options.insert (options.end(), { "--private-key", privateKey });
        auto outcome = keyfile (options);

        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and
        // works only where the return type is void.
        EXPECT_EQ (outcome.err, "");
        EXPECT_EQ (outcome.status, 0);
        return outcome.out;
    }

    std::string dir, privateKey, publicKey;
    const std::string email = "j\xc3\xb6+<\"&'>@example.com"; // non-ASCII and every XML special character
    // The machine list mixes a comma with a space and a semicolon on purpose: the tool has to
    // split it into M1, M2 and M3. It has no --private-key, which make() adds.
    const std::vector<std::string> purchase = { "--app",  "com.acme.synth", "--email",    email,
                                                "--user", "Jo Q",           "--machines", "M1, M2;M3" };
};

TEST_F (KeyFile, UnlocksOnlyTheListedMachinesOfItsProduct)
{
    // The comment part of the key file holds the address as UTF-8, so the text has to be decoded
    // as such and not taken as plain ASCII.
    auto keyFile = juce::String::fromUTF8 (make (purchase).c_str());

    // The file lists \"M2\" and the machine says \"m2\": machine numbers match whatever their
    // letter case.
    Product listed ("com.acme.synth", "m2");
    EXPECT_TRUE (listed.applyKeyFile (keyFile));
    EXPECT_TRUE (listed.isUnlocked());
    EXPECT_EQ (listed.getUserEmail(), juce::String::fromUTF8 (email.c_str()));
    // Zero is what the reader gives for a key file without an expiry date.
    EXPECT_EQ (listed.getExpiryTime().toMilliseconds(), 0);

    Product unlisted ("com.acme.synth", "M4");
    EXPECT_FALSE (unlisted.applyKeyFile (keyFile));
    EXPECT_FALSE (unlisted.isUnlocked());

    // M1 is on the list, so the product ID alone causes this refusal.
    Product otherProduct ("com.acme.drums", "M1");
    EXPECT_FALSE (otherProduct.applyKeyFile (keyFile));
    EXPECT_FALSE (otherProduct.isUnlocked());
}

TEST_F (KeyFile, ExpiringKeyFileExpiresAtItsDate)
{
    auto options = purchase;
    options.insert (options.end(), { "--expires", "2031-05-17" });

    Product product ("com.acme.synth", "M3");
    // For an expiring key file, success means that the expiry time was taken over. The unlocked
    // flag stays false, and a product has to compare getExpiryTime() with the clock itself.
    EXPECT_TRUE (product.applyKeyFile (juce::String::fromUTF8 (make (options).c_str())));
    EXPECT_FALSE (product.isUnlocked());
    // 2031-05-17 00:00:00 UTC
    EXPECT_EQ (product.getExpiryTime().toMilliseconds(), juce::int64 (1936742400) * 1000);
}

// The key file's XML as a product decrypts it, the way OnlineUnlockStatus does.
std::string decryptedXml (const juce::String& keyFile, const juce::RSAKey& publicKey)
{
    // The number's lowest byte is the first character of the text, which is the order
    // toMemoryBlock gives: \"abc\" is the number 0x636261.
    juce::BigInteger value;
    // The data follows the last '#', so a '#' in the comment above it does no harm. parseString
    // passes over the line ends between the hex digits.
    value.parseString (keyFile.fromLastOccurrenceOf ("#", false, false).trim(), 16);
    // A value longer than the modulus is worked through piece by piece, so long key files need no
    // loop here.
    publicKey.applyToValue (value);
    return value.toMemoryBlock().toString().toStdString();
}

// What may differ between two key files made at different moments: the date attribute and the
// "Created:" line of the comment.
std::string withoutDates (std::string text)
{
    // Only the value is blanked. The attribute must still be there in both texts, and expiryTime
    // is left alone so that a wrong expiry still shows.
    text = std::regex_replace (text, std::regex (" date=\"[0-9a-f]+\""), " date=\"\"");
    return std::regex_replace (text, std::regex ("Created: [^\r]*"), "Created: ");
}

std::string commentOf (const std::string& keyFile)
{
    // The comment ends at the blank line before the '#'. If that separator is missing, find gives
    // npos and the whole text is returned, so a comparison with a proper comment fails.
    return keyFile.substr (0, keyFile.find ("\r\n\r\n#"));
}

// The dependency's own writer, KeyGeneration, on the same fields and key, makes the same key file.
TEST_F (KeyFile, IsWhatTheDependencysOwnWriterMakes)
{
    juce::RSAKey ownPrivate (juce::String (readFile (privateKey)).trim()),
        ownPublic (juce::String (readFile (publicKey)).trim());
    // The 1024-bit modulus has 128 bytes, so these 900 letters alone fill more than seven pieces.
    const auto machines = std::string (900, 'M') + ",M2"; // a text of several pieces of the modulus
    // The same moment as the --expires 2031-05-17 below, midnight UTC, in the milliseconds that
    // juce::Time counts.
    const auto expiry = juce::Time (juce::int64 (1936742400) * 1000);

    // Each row gives both writers the same fields. The name only labels a failure, and expires
    // chooses between the two kinds of key file.
    const struct
    {
        std::string name, app, email, user, machines;
        bool expires;
    } cases[] = {
        { "ascii", "com.acme.synth", "jo@example.com", "Jo Q", "M1,M2", false },
        { "nonAscii", "com.acme.synth", "j\xc3\xb6@example.com", "J\xc3\xb6 \xc5\x9cmith \xe2\x82\xac", "M1", false },
        { "xmlSpecials", "a<b>&\"'", "e<&>\"'@x", "<u&\"'>", "m'\"<&>", false },
        { "severalPieces", "com.acme.synth", "jo@example.com", "Jo Q", machines, false },
        { "expiring", "com.acme.synth", "jo@example.com", "Jo Q", "M1; M2", true },
        { "expiringSeveralPieces", "com.acme.synth", email, "Jo Q", machines, true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> options = { "--app",  c.app,  "--email",    c.email,
                                             "--user", c.user, "--machines", c.machines };

        if (c.expires)
            options.insert (options.end(), { "--expires", "2031-05-17" });

        auto ours = make (options);
        auto u = [] (const std::string& s) { return juce::String::fromUTF8 (s.c_str()); };
        // The library has a separate function for expiring files. This runs after the tool, so the
        // two creation times can differ, which is why the comparisons below go through
        // withoutDates().
        auto theirs = (c.expires ? juce::KeyGeneration::generateExpiringKeyFile (u (c.app), u (c.email), u (c.user),
                                                                                 u (c.machines), expiry, ownPrivate)
                                 : juce::KeyGeneration::generateKeyFile (u (c.app), u (c.email), u (c.user),
                                                                         u (c.machines), ownPrivate))
                          .toStdString();

        // The encrypted data can't be compared directly, because a different date inside changes
        // the digits. The decrypted XML can.
        EXPECT_EQ (withoutDates (decryptedXml (u (ours), ownPublic)),
                   withoutDates (decryptedXml (u (theirs), ownPublic)));
        EXPECT_EQ (withoutDates (commentOf (ours)), withoutDates (commentOf (theirs)));

        // The same layout: CRLF line ends, 70 characters of data a line, a line end at the end.
        auto data = ours.substr (ours.find ("\r\n\r\n#") + 4);
        // The data starts with the '#', which counts as one of the 70 characters. Data too short
        // to fill a line has its first line end at its very end, two characters before the size.
        EXPECT_EQ (data.find ("\r\n"), std::min<size_t> (70, data.size() - 2));
        EXPECT_EQ (data.substr (data.size() - 2), "\r\n");
    }
}

// The dependency's writer makes a key file without a user name, but its reader takes nothing from one,
// so rsahex-keyfile names the user by the e-mail address when --user is empty or left out.
TEST_F (KeyFile, WithoutAUserNameTheAddressNamesTheUser)
{
    juce::RSAKey ownPrivate (juce::String (readFile (privateKey)).trim());
    Product product ("com.acme.synth", "M1");
    // The address, product and machine are all right here, so the empty user name is the only
    // reason for the refusal.
    EXPECT_FALSE (product.applyKeyFile (
        juce::KeyGeneration::generateKeyFile ("com.acme.synth", "jo@example.com", "", "M1", ownPrivate)));

    for (auto options : { std::vector<std::string> { "--user", "" }, std::vector<std::string> {} })
    {
        options.insert (options.end(), { "--app", "com.acme.synth", "--email", "jo@example.com", "--machines", "M1" });
        auto ours = make (options);

        // rfind with position 0 can only match at the very start, so this tests for a prefix
        // without searching the rest of the text.
        EXPECT_EQ (ours.rfind ("Keyfile for com.acme.synth\r\nUser: jo@example.com\r\nEmail: jo@example.com\r\n", 0),
                   0u);
        // Everything in this key file is ASCII, so it needs no UTF-8 decoding.
        EXPECT_TRUE (product.applyKeyFile (juce::String (ours)));
        EXPECT_TRUE (product.isUnlocked());
    }
}

TEST_F (KeyFile, ShowPrintsTheXmlAndWhatAProductReadsOrSaysItDoesNotDecrypt)
{
    auto path = dir + "/show.key";
    auto options = purchase;
    options.insert (options.end(), { "--expires", "2031-05-17" });
    // Binary mode writes the CRLF line ends of the key file unchanged.
    std::ofstream (path, std::ios::binary) << make (options);

    auto shown = keyfile ({ "--show", path, "--public-key", publicKey });
    EXPECT_EQ (shown.status, 0);
    EXPECT_EQ (shown.err, "");
    // The whole output has to match, with only the creation date left open. The XML keeps the
    // machine list as it was typed, while the summary shows it split. The hex 1c2eed7c000 is
    // 1936742400000 milliseconds, the same moment as the date in the last line.
    EXPECT_TRUE (std::regex_match (shown.out,
                                   std::regex ("<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?> <key user=\"Jo Q\" "
                                               "email=\"j&#246;\\+&lt;&quot;&amp;'&gt;@example.com\" "
                                               "expiring_mach=\"M1, M2;M3\" app=\"com.acme.synth\" date=\"[0-9a-f]+\" "
                                               "expiryTime=\"1c2eed7c000\"/>\n"
                                               "product ID: com.acme.synth\n"
                                               "user: Jo Q\n"
                                               "e-mail address: j\xc3\xb6\\+<\"&'>@example.com\n"
                                               "machines: M1, M2, M3\n"
                                               "expires: 2031-05-17 00:00:00 UTC\n")))
        << shown.out;

    // A public key from another pair turns the data into something that is not the expected XML,
    // and the tool must say so instead of printing it.
    auto wrongKey = keyfile ({ "--show", path, "--public-key", keys + "/rsa512.public" });
    EXPECT_EQ (wrongKey.status, 1);
    EXPECT_EQ (wrongKey.out, "");
    EXPECT_EQ (wrongKey.err,
               "rsahex-keyfile: " + path + " does not decrypt with the public key in " + keys + "/rsa512.public\n");
}

TEST_F (KeyFile, HelpPrintsTheUsage)
{
    auto help = keyfile ({ "--help" });
    EXPECT_EQ (help.status, 0);
    EXPECT_EQ (help.err, "");
    // Only the start is compared, so the rest of the help may change without touching this test.
    EXPECT_EQ (help.out.rfind ("usage: rsahex-keyfile --app ID --email EMAIL [--user NAME]", 0), 0u);
}

// Every refusal is one line on standard error, a status of 1 and nothing on standard output, and no
// message repeats key text.
TEST_F (KeyFile, BadOptionsAndKeysAreRefusedInOneLine)
{
    auto worldReadable = dir + "/open.private";
    std::ofstream (worldReadable) << readFile (privateKey);
    // The mode is set explicitly, because the one the file was created with depends on the umask
    // of whoever runs the tests.
    chmod (worldReadable.c_str(), 0644);
    auto noKey = dir + "/none.private";
    std::ofstream (noKey) << "not a key\n";
    // With owner-only access the permission check has nothing to object to, so the refusal must
    // come from the content.
    chmod (noKey.c_str(), 0600);
    auto keyText = readFile (privateKey);
    // Drops the line end, so that the text can stand as a single argument in the case that passes
    // the key itself instead of a path.
    keyText.pop_back();
    // A complete purchase apart from the private key, so each case built on it differs only in
    // what with() adds.
    const std::string purchaseWith[] = { "--app", "a", "--email", "e", "--user", "u", "--machines", "m" };
    auto with = [&] (std::vector<std::string> more)
    {
        std::vector<std::string> options (std::begin (purchaseWith), std::end (purchaseWith));
        options.insert (options.end(), more.begin(), more.end());
        return options;
    };

    // Messages are given without the program name and line end, which the loop adds. Cases sit
    // close to their limits: 2031-02-30 has the right form but no such day, 1025 bytes is one too
    // many, and the byte ff never occurs in UTF-8.
    const struct
    {
        std::vector<std::string> options;
        std::string message;
    } bad[] = {
        { {}, "no options; see rsahex-keyfile --help" },
        { with ({}), "--private-key is missing or empty; see rsahex-keyfile --help" },
        { with ({ "--private-key", privateKey, "--colour", "red" }),
          "unknown option --colour; see rsahex-keyfile --help" },
        { with ({ "--private-key" }), "--private-key needs a value" },
        { with ({ "--private-key", privateKey, "--user", "v" }), "--user is given twice" },
        { { "--app", "", "--email", "e", "--machines", "m", "--private-key", privateKey },
          "--app is missing or empty; see rsahex-keyfile --help" },
        { { "--app", "a", "--email", "e", "--machines", " ;,", "--private-key", privateKey },
          "--machines holds no machine number" },
        { with ({ "--private-key", privateKey, "--expires", "2031-02-30" }),
          "--expires takes a date as YYYY-MM-DD, not '2031-02-30'" },
        { with ({ "--private-key", privateKey, "--expires", "31-02-03" }),
          "--expires takes a date as YYYY-MM-DD, not '31-02-03'" },
        { { "--app", "a", "--email", "\xff", "--machines", "m", "--private-key", privateKey },
          "--email is not UTF-8 text" },
        { { "--app", "a", "--email", "e", "--user", std::string (1025, 'u'), "--machines", "m", "--private-key",
            privateKey },
          "--user is longer than 1024 bytes" },
        { with ({ "--private-key", dir + "/missing" }), "cannot read " + dir + "/missing: No such file or directory" },
        { with ({ "--private-key", dir }), dir + " is not a regular file" },
        { with ({ "--private-key", keyText }), "cannot read --private-key (which looks like key text; it takes the "
                                               "path of a key file): File name too long" },
        { with ({ "--private-key", publicKey }),
          publicKey + " holds a public key (its exponent is far shorter than its modulus): give the private key" },
        { with ({ "--private-key", worldReadable }), worldReadable +
                                                         " holds a private key that others may read or change "
                                                         "(mode 0644): chmod 600 " +
                                                         worldReadable },
        { with ({ "--private-key", privateKey, "--public-key", publicKey }), "--public-key goes with --show" },
        { with ({ "--private-key", noKey }), noKey + " holds no usable key (EXPONENT,MODULUS in hex)" },
        { { "--show", dir + "/none.key" }, "--show takes --public-key FILE and nothing else" },
    };

    for (auto& b : bad)
    {
        auto outcome = keyfile (b.options);
        SCOPED_TRACE (b.message);

        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, "rsahex-keyfile: " + b.message + "\n");
        // The first 40 characters of the private exponent stand for the key. This matters most for
        // the case that passes the key text as a path, where an ordinary error message would
        // repeat it.
        EXPECT_EQ (outcome.err.find (keyText.substr (0, 40)), std::string::npos);
    }
}

pid_t parentOf (pid_t pid)
{
    // The fourth field of /proc/PID/stat, after the name in parentheses, which may hold spaces.
    auto stat = processFile (pid, "stat");
    // The last parenthesis is the one that counts, since the name may hold a ')' as well.
    auto end = stat.rfind (')');

    // Text without a parenthesis, such as an empty one, gives -1, which is no process's parent, so
    // the caller skips the entry.
    if (end == std::string::npos)
        return -1;

    // Two characters on from the parenthesis come the state and then the parent: \"12 (a b) S 7\"
    // leaves \"S 7\", so the result is 7.
    std::istringstream fields (stat.substr (end + 2));
    char state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// While key files are made, and while rsahex takes its key on standard input, no process shows the
// private key in its arguments.
TEST_F (KeyFile, ThePrivateKeyIsNeverOnACommandLine)
{
    auto keyText = readFile (privateKey);
    auto exponent = keyText.substr (0, 40);
    // The watcher thread and the test thread share these three, so they are atomic.
    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 }, shown { 0 };

    // Lists /proc again and again until told to stop, and looks at the arguments of this process's
    // own children. reads counts the looks, shown the ones that found the key.
    std::thread watcher (
        [&]
        {
            while (! done)
            {
                auto* proc = opendir ("/proc");

                while (auto* entry = readdir (proc))
                {
                    // atoi gives 0 for entries that are not numbers, such as \"self\", and the
                    // test below drops them.
                    auto pid = std::atoi (entry->d_name);

                    // Other tests running beside this one pass keys as arguments.
                    if (pid <= 0 || parentOf (pid) != getpid())
                        continue;

                    ++reads;
                    shown += commandLineOf (pid).find (exponent) != std::string::npos ? 1 : 0;
                }

                closedir (proc);
            }
        });

    // On a busy machine the watcher may catch few of the short runs: they go on until it caught enough.
    for (auto i = 0; i < 20 || (reads <= 10 && i < 400); ++i)
    {
        make (purchase);
        // The \"-\" makes rsahex take the key from standard input, the other way of passing it
        // that this test covers.
        auto encoded = runTool ({ "-e", "abc", "-" }, StandardOutput::pipe, 60, {}, inputOf (keyText));
        EXPECT_EQ (encoded.status, 0);
    }

    // Without enough looks at running tools, a count of zero on the next line would prove nothing.
    EXPECT_GT (reads, 10);
    // This has to come before the shell run below, which puts the key on a command line
    // deliberately and raises the count.
    EXPECT_EQ (shown, 0);

    // The watcher does see a key that is an argument: a shell that holds one in its own for a while.
    runProgram ("/bin/bash", { "-c", "sleep 0.3; true", keyText });
    done = true;
    // A thread still joinable when destroyed ends the program. The checks before this are EXPECTs,
    // which don't return early, so the join is always reached after a failed one.
    watcher.join();
    // The \"; true\" in the script keeps bash from replacing itself with sleep, which would take
    // the key out of the arguments before the watcher could see it.
    EXPECT_GT (shown, 0);
}

class KeyPairTool : public testing::Test
{
protected:
    // The process number keeps test programs running side by side apart. The file paths below are
    // built from this, so it must be declared first.
    std::string dir = testing::TempDir() + "/keypair-" + std::to_string (getpid());
    std::string publicFile = dir + "/public", privateFile = dir + "/private";

    void SetUp() override
    {
        mkdir (dir.c_str(), 0700);
    }

    void TearDown() override
    {
        // Either file may be missing after a refused run, and unlink then just fails. rmdir
        // removes only an empty folder, so both must go first.
        unlink (publicFile.c_str());
        unlink (privateFile.c_str());
        rmdir (dir.c_str());
    }

    // The size is passed as text so that tests can also give malformed ones.
    Outcome keypair (const std::string& bits)
    {
        return runProgram (tools + "/rsahex-keypair", { bits, publicFile, privateFile });
    }
};

TEST_F (KeyPairTool, HalvesUndoEachOtherAndThePrivateOneIsOwnerOnly)
{
    // With no umask at all, the 0600 checked below can only come from the tool itself. The mask
    // belongs to the whole process, so it is put back before an ASSERT can leave the test.
    auto oldMask = umask (0);
    auto outcome = keypair ("512");
    umask (oldMask);

    ASSERT_EQ (outcome.status, 0) << outcome.err;
    EXPECT_EQ (outcome.out + outcome.err, "");

    struct stat info;
    ASSERT_EQ (stat (privateFile.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    auto publicKey = readFile (publicFile), privateKey = readFile (privateFile);
    // 10001 in hex is 65537, the usual public exponent.
    EXPECT_EQ (publicKey.rfind ("10001,", 0), 0u);
    // From the comma on, both files hold the modulus and the line end, which the two halves of a
    // pair must share.
    EXPECT_EQ (publicKey.substr (publicKey.find (',')), privateKey.substr (privateKey.find (',')));
    // The keys are passed as arguments below, so their line ends come off.
    publicKey.pop_back();
    privateKey.pop_back();

    auto encoded = runTool ({ "-e", "abc", privateKey });
    encoded.out.pop_back();
    // The decoded value is printed as a number in hex with the first character in the lowest byte:
    // a, b, c are 61, 62, 63 and read 636261.
    EXPECT_EQ (runTool ({ "-d", encoded.out, publicKey }).out, "636261\n");
}

TEST_F (KeyPairTool, NeverOverwritesAndRefusesBadSizes)
{
    // A file already at PUBLIC makes even the well-formed size 1024 fail. The last size in the
    // list is too large for a 64-bit integer.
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
    // A refused run must not leave a private key behind either.
    EXPECT_NE (access (privateFile.c_str(), F_OK), 0);
}
// An openssl that does what the test asks before the real one runs, found first on PATH.
class HostileOpenssl : public KeyPairTool
{
protected:
    std::string fake = dir + "/bin", victim = dir + "/victim";
    std::string oldPath = std::getenv ("PATH");

    void SetUp() override
    {
        // The base class makes the folder that the next lines put things in, so it has to run
        // first.
        KeyPairTool::SetUp();
        mkdir (fake.c_str(), 0700);
        std::ofstream (victim) << "keep me\n";
        setenv ("PATH", (fake + ":" + oldPath).c_str(), 1);
    }

    void TearDown() override
    {
        // The environment outlives the fixture, so later tests would otherwise look for openssl in
        // a deleted folder.
        setenv ("PATH", oldPath.c_str(), 1);
        // The base class's TearDown would not do, because its rmdir fails while bin and victim are
        // there.
        std::system (("rm -rf " + dir).c_str());
    }

    void openssl (const std::string& script)
    {
        auto path = fake + "/openssl";
        std::ofstream (path) << "#!/bin/sh\n" << script << "\n";
        // Without the execute permission, the search along PATH would pass over the script.
        chmod (path.c_str(), 0700);
    }

    std::vector<std::string> files()
    {
        std::vector<std::string> names;

        for (auto& entry : std::filesystem::directory_iterator (dir))
            names.push_back (entry.path().filename().string());

        // A directory is listed in no particular order, so the names are sorted to compare with a
        // fixed list.
        std::sort (names.begin(), names.end());
        return names;
    }
};

// A name that appears at PRIVATE while openssl works, as another user of a shared folder could make
// it, is refused at the moment of creation: the key goes neither into a FIFO nor through a symlink.
TEST_F (HostileOpenssl, APathThatAppearsWhileTheKeyIsMadeIsLeftAlone)
{
    for (auto make : { "mkfifo '" + privateFile + "'", "ln -s '" + victim + "' '" + privateFile + "'" })
    {
        SCOPED_TRACE (make);
        // The name is created only on the genrsa call, after the tool has started. The real
        // openssl is then run by its full path, since a search along PATH would find this script
        // again.
        openssl ("[ \"$1\" = genrsa ] && " + make + "\nexec /usr/bin/openssl \"$@\"");
        auto outcome = keypair ("512");

        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err,
                   "rsahex-keypair: " + privateFile + " appeared while the key was made; it is left as it is\n");
        // Had the key been written through the symlink, this text would be gone.
        EXPECT_EQ (readFile (victim), "keep me\n");
        // The exact list shows that neither a public key nor a temporary file stays behind.
        EXPECT_EQ (files(), (std::vector<std::string> { "bin", "private", "victim" }));
        // Removes the FIFO or the link itself and not the link's target, so the next round starts
        // without it.
        unlink (privateFile.c_str());
    }
}

TEST_F (HostileOpenssl, AFailingOpensslIsReported)
{
    // This one never reaches the real openssl. Its own message must not show up in the tool's
    // output, which is compared in full below.
    openssl ("echo 'something went wrong' >&2\nexit 1");
    auto outcome = keypair ("512");

    EXPECT_EQ (outcome.status, 1);
    EXPECT_EQ (outcome.out, "");
    EXPECT_EQ (outcome.err, "rsahex-keypair: openssl could not make a 512-bit key\n");
    EXPECT_EQ (files(), (std::vector<std::string> { "bin", "victim" }));
}
} // namespace
