// The server's library in-process: password checks against libsodium's own and their memory, strict
// UTF-8 against glibc's decoder, dates, and the store's counting and activations on both databases.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include "client_address.h"
#include "key_loading.h"
#include "licence_store.h"
#include "passwords.h"
#include "plain_text.h"
#include "store_rows.h"
#include "totp.h"
#include "unlock_rules.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace rsahex;

namespace
{
bool libsodiumAccepts (const std::string& hash, const std::string& password)
{
    return crypto_pwhash_str_verify (hash.c_str(), password.data(), password.size()) == 0;
}

// Hashes of other costs than the server's own, made by libsodium, read just as well.
std::string cheapHash (const std::string& password)
{
    char hash[crypto_pwhash_STRBYTES];
    EXPECT_EQ (crypto_pwhash_str_alg (hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN + 2,
                                      crypto_pwhash_MEMLIMIT_MIN * 4, crypto_pwhash_ALG_ARGON2ID13),
               0);
    return hash;
}

struct Cost
{
    unsigned long long passes;
    size_t kibibytes, tagBytes;
};

// libsodium's hash of the password at a cost, in its string form; a tag of other than libsodium's 32
// bytes is libsodium's raw hash, written out as its string form writes one.
std::string hashAt (const std::string& password, const Cost& cost)
{
    if (cost.tagBytes == crypto_pwhash_STRBYTES / 4)
    {
        char hash[crypto_pwhash_STRBYTES];
        EXPECT_EQ (crypto_pwhash_str_alg (hash, password.data(), password.size(), cost.passes, cost.kibibytes * 1024,
                                          crypto_pwhash_ALG_ARGON2ID13),
                   0);
        return hash;
    }

    unsigned char salt[crypto_pwhash_SALTBYTES];
    std::vector<unsigned char> tag (cost.tagBytes);
    randombytes_buf (salt, sizeof (salt));
    EXPECT_EQ (crypto_pwhash (tag.data(), tag.size(), password.data(), password.size(), salt, cost.passes,
                              cost.kibibytes * 1024, crypto_pwhash_ALG_ARGON2ID13),
               0);
    auto base64 = [] (const unsigned char* bytes, size_t length)
    {
        std::string text (sodium_base64_ENCODED_LEN (length, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
        sodium_bin2base64 (text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
        return text.substr (0, text.find ('\0'));
    };
    return "$argon2id$v=19$m=" + std::to_string (cost.kibibytes) + ",t=" + std::to_string (cost.passes) + ",p=1$" +
           base64 (salt, sizeof (salt)) + "$" + base64 (tag.data(), tag.size());
}

// Hashes made by libsodium at its least cost, at the server's, at a size not a whole number of
// Argon2's segments, and with tags shorter and longer than its own, for right and wrong passwords:
// the check agrees with libsodium's own every time.
TEST (Passwords, AgreeWithLibsodiumsOwnCheck)
{
    ASSERT_TRUE (startPasswords());
    const Cost costs[] = { { crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN / 1024, 32 },
                           { 3, 29, 32 },
                           { 1, 100, 16 },
                           { 2, 64, 64 },
                           { 4, 33, 100 } };
    unsigned char random[40];
    randombytes_buf (random, sizeof (random));
    const std::string passwords[] = { "correct horse",
                                      "",
                                      "p\xc3\xa4ss w\xc3\xb6rd",
                                      std::string (1024, 'x'),
                                      std::string ("nul\0inside", 10),
                                      std::string ((const char*) random, sizeof (random)) };

    for (auto& password : passwords)
    {
        auto firstBitOff = password.empty() ? "\x01" : password, lastBitOff = firstBitOff;
        firstBitOff[0] ^= 1;
        lastBitOff.back() ^= (char) 0x80;
        const std::string others[] = { lastBitOff, password + std::string (1, '\0'), firstBitOff,
                                       password.substr (0, password.size() / 2), std::string ("Correct") };
        std::vector<std::string> hashes;

        for (auto& cost : costs)
            hashes.push_back (hashAt (password, cost));

        // The server's own cost, as it hashes: fewer wrong passwords, each a tenth of a second.
        hashes.push_back (hashPassword (password));

        for (auto& hash : hashes)
        {
            auto label = hash + " of " + std::to_string (password.size()) + " bytes";
            ASSERT_TRUE (libsodiumAccepts (hash, password)) << label;
            EXPECT_EQ (checkPassword (password, &hash), PasswordCheck::matches) << label;

            for (size_t i = 0; i < (&hash == &hashes.back() ? 2 : std::size (others)); ++i)
            {
                if (others[i] == password)
                    continue;

                ASSERT_FALSE (libsodiumAccepts (hash, others[i])) << label;
                EXPECT_EQ (checkPassword (others[i], &hash), PasswordCheck::differs) << label << " " << others[i];
            }
        }
    }

    // No stored hash: the same cost, and never a match.
    EXPECT_EQ (checkPassword ("", nullptr), PasswordCheck::differs);
    EXPECT_EQ (checkPassword ("correct horse", nullptr), PasswordCheck::differs);

    // A stored hash that cannot be read is no answer at all, neither right nor wrong.
    auto hash = cheapHash ("pw");

    for (auto& broken : { std::string(), hash.substr (0, hash.rfind ('$') + 1), "$argon2i" + hash.substr (9),
                          hash + "$", "$argon2id$v=19$m=65536,t=2,p=4" + hash.substr (hash.find ("$", 20)),
                          "$argon2id$v=19$m=32,t=0,p=1" + hash.substr (hash.find ("$", 20)),
                          "$argon2id$v=19$m=4,t=2,p=1" + hash.substr (hash.find ("$", 20)),
                          "$argon2id$v=19$m=32,t=4294967296,p=1" + hash.substr (hash.find ("$", 20)) })
    {
        EXPECT_FALSE (libsodiumAccepts (broken, "pw")) << broken;
        EXPECT_EQ (checkPassword ("pw", &broken), PasswordCheck::failed) << broken;
    }
}

// A check that has no memory is the server's failure, where libsodium's own check says "differs".
TEST (Passwords, AMemoryShortageIsNoWrongPassword)
{
    ASSERT_TRUE (startPasswords());
    auto hash = hashPassword ("correct horse"), cheap = cheapHash ("correct horse");
    auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        // Room for the small hash's memory and nothing near the server's 64 MiB.
        std::ifstream status ("/proc/self/status");
        std::string line;
        long long kibibytes = 0;

        while (std::getline (status, line))
            if (line.rfind ("VmSize:", 0) == 0)
                kibibytes = std::stoll (line.substr (7));

        rlimit limit { (rlim_t) (kibibytes + 16384) * 1024, (rlim_t) (kibibytes + 16384) * 1024 };
        setrlimit (RLIMIT_AS, &limit);
        auto failed = checkPassword ("correct horse", &hash) == PasswordCheck::failed;
        auto differsToLibsodium = ! libsodiumAccepts (hash, "correct horse");
        auto cheapMatches = checkPassword ("correct horse", &cheap) == PasswordCheck::matches;
        _exit ((failed ? 0 : 1) | (differsToLibsodium ? 0 : 2) | (cheapMatches ? 0 : 4));
    }

    int status = 0;
    waitpid (child, &status, 0);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status) & 1, 0) << "the check did not report the failure";
    EXPECT_EQ (WEXITSTATUS (status) & 2, 0) << "libsodium's own check no longer mistakes it for a mismatch";
    EXPECT_EQ (WEXITSTATUS (status) & 4, 0) << "a check within the memory failed";
}

long long kibibytesOfMemory()
{
    std::ifstream status ("/proc/self/status");
    long long kibibytes = 0;

    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmSize:", 0) == 0)
            kibibytes = std::stoll (line.substr (7));

    return kibibytes;
}

// Checks at once hold a check's memory each and no more, and none of it once none runs: threads
// checking again and again, with room for one check each and little else, all match, and the process
// is no larger after than before.
TEST (Passwords, ChecksAtOnceHoldTheirOwnMemoryAndNoneAfter)
{
    if (addressSanitized)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";

    ASSERT_TRUE (startPasswords());
    auto hash = hashPassword ("correct horse"), cheap = cheapHash ("correct horse");
    auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        constexpr int threads = 4, rounds = 3;
        std::atomic<int> ready { 0 }, matched { 0 };
        std::atomic<bool> go { false };
        std::vector<std::thread> checkers;

        for (auto i = 0; i < threads; ++i)
            checkers.emplace_back (
                [&]
                {
                    // The thread's stack and its allocator's arena are made before the limit.
                    matched -= checkPassword ("correct horse", &cheap) != PasswordCheck::matches;
                    ++ready;

                    while (! go)
                        std::this_thread::yield();

                    for (auto round = 0; round < rounds; ++round)
                        matched += checkPassword ("correct horse", &hash) == PasswordCheck::matches;
                });

        while (ready < threads)
            std::this_thread::yield();

        auto before = kibibytesOfMemory();
        auto room = (rlim_t) (before + threads * crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024 + 16384) * 1024;
        rlimit limit { room, room };
        setrlimit (RLIMIT_AS, &limit);
        go = true;

        for (auto& checker : checkers)
            checker.join();

        _exit ((matched == threads * rounds ? 0 : 1) | (kibibytesOfMemory() <= before ? 0 : 2));
    }

    int status = 0;
    waitpid (child, &status, 0);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status) & 1, 0) << "a check found no memory within one check's a thread";
    EXPECT_EQ (WEXITSTATUS (status) & 2, 0) << "memory was kept after the checks";
}

bool glibcDecodes (const std::string& text)
{
    static iconv_t decoder = iconv_open ("UTF-32LE", "UTF-8");
    iconv (decoder, nullptr, nullptr, nullptr, nullptr);
    auto in = const_cast<char*> (text.data());
    auto inLeft = text.size();
    char out[64];
    auto outPointer = out;
    auto outLeft = sizeof (out);
    return iconv (decoder, &in, &inLeft, &outPointer, &outLeft) != (size_t) -1 && inLeft == 0;
}

// Every string of up to four bytes drawn from the bytes where UTF-8's rules change.
// RFC 6238's own test values (Appendix B, SHA-1), their last six digits: leading zeros kept, and a
// step past 32 bits; and RFC 4648's base32 vectors (section 10), without the padding.
TEST (Totp, AgreesWithTheRfcsVectors)
{
    const std::string secret = "12345678901234567890";

    for (auto [seconds, code] : { std::pair { 59LL, "287082" },
                                  { 1111111109LL, "081804" },
                                  { 1111111111LL, "050471" },
                                  { 1234567890LL, "005924" },
                                  { 2000000000LL, "279037" },
                                  { 20000000000LL, "353130" } })
    {
        EXPECT_EQ (totpCode (secret, seconds / totpSeconds), code) << seconds;
        // Taken a step early or late, for clocks apart, and no more.
        EXPECT_EQ (totpStepOf (secret, code, seconds + totpSeconds), seconds / totpSeconds) << seconds;
        EXPECT_EQ (totpStepOf (secret, code, seconds - totpSeconds), seconds / totpSeconds) << seconds;
        EXPECT_FALSE (totpStepOf (secret, code, seconds + 3 * totpSeconds)) << seconds;
    }

    for (auto code : { "", "28708", "2870822", " 87082", "28708a", "-87082" })
        EXPECT_FALSE (totpStepOf (secret, code, 59)) << code;

    for (auto [bytes, text] : { std::pair { "", "" },
                                { "f", "MY" },
                                { "fo", "MZXQ" },
                                { "foo", "MZXW6" },
                                { "foob", "MZXW6YQ" },
                                { "fooba", "MZXW6YTB" },
                                { "foobar", "MZXW6YTBOI" } })
        EXPECT_EQ (base32 (bytes), text);
}

TEST (PlainText, Utf8AsGlibcDecodesIt)
{
    const unsigned char edges[] = { 0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                    0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xff };
    std::vector<std::string> texts { "" };
    auto disagreements = 0;

    for (auto length = 1; length <= 4; ++length)
    {
        std::vector<std::string> longer;

        for (auto& text : texts)
            for (auto c : edges)
                longer.push_back (text + (char) c);

        for (auto& text : longer)
            if (isUtf8 (text) != glibcDecodes (text) && ++disagreements < 10)
                ADD_FAILURE() << testing::PrintToString (text) << " glibc: " << glibcDecodes (text);

        texts = std::move (longer);
    }

    EXPECT_EQ (disagreements, 0);
    EXPECT_FALSE (isPlainText ("a\tb"));
    EXPECT_FALSE (isPlainText ("a\x7f"));
    EXPECT_TRUE (isPlainText ("Ann \xc3\x85str\xc3\xb6m"));
}

TEST (Dates, OnlyRealDaysInTheirOneForm)
{
    juce::Time day;
    ASSERT_TRUE (readDay ("2028-02-29", day));
    EXPECT_EQ (day.toMilliseconds(), 1835395200000LL); // date -u -d 2028-02-29 +%s

    for (auto bad : { "2027-+6-30", "2027- 6-30", "+027-06-30", "2027-06-3 ", " 2027-6-30", "2027-06-31", "2027-02-29",
                      "2027-00-10", "2027-13-01", "2027-06-00", "1969-12-31", "2027/06/30", "2027-06-30 ", "27-06-30",
                      "2027-06-3x" })
        EXPECT_FALSE (readDay (bad, day)) << bad;
}

// Whose request it is: only what the vendor's proxies appended to X-Forwarded-For is believed.
TEST (ClientAddress, OnlyTheProxiesAreBelieved)
{
    std::set<std::string> proxies;
    std::string bad;
    ASSERT_TRUE (readProxies ("127.0.0.1, 10.0.0.2,::1", proxies, bad));

    struct Case
    {
        std::string peer;
        std::vector<std::string> lines;
        std::string client;
    };

    const Case cases[] = {
        { "203.0.113.9", { "198.51.100.1" }, "203.0.113.9" },                // not a proxy: its own address
        { "127.0.0.1", {}, "127.0.0.1" },                                    // a proxy that added nothing
        { "127.0.0.1", { "198.51.100.1" }, "198.51.100.1" },                 // what the proxy saw
        { "127.0.0.1", { "203.0.113.50, 198.51.100.1" }, "198.51.100.1" },   // the client's own entry first
        { "127.0.0.1", { "203.0.113.50", "198.51.100.1" }, "198.51.100.1" }, // every line counts, in order
        { "127.0.0.1", { "198.51.100.1, 10.0.0.2" }, "198.51.100.1" },       // through two proxies
        { "::ffff:127.0.0.1", { "198.51.100.1" }, "198.51.100.1" },          // the proxy, IPv4 in IPv6
        { "::1", { "2001:db8::1" }, "2001:db8::1" },
        { "127.0.0.1", { "203.0.113.50, me-please" }, "127.0.0.1" }, // no address: the proxy's own
        { "127.0.0.1", { "10.0.0.2, 127.0.0.1" }, "127.0.0.1" },     // only proxies
    };

    for (auto& c : cases)
        EXPECT_EQ (clientAddress (c.peer, c.lines, proxies), c.client) << c.peer;

    std::set<std::string> none;
    EXPECT_FALSE (readProxies ("10.0.0.1,proxy.example.com", none, bad));
    EXPECT_EQ (bad, "proxy.example.com");
    EXPECT_TRUE (isLoopbackAddress ("127.0.0.2"));
    EXPECT_TRUE (isLoopbackAddress ("::1"));
    EXPECT_FALSE (isLoopbackAddress ("10.0.0.1"));

    // The guessing limits count an IPv6 client by its /64, in any of its written forms.
    for (auto [client, group] : std::vector<std::pair<std::string, std::string>> {
             { "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64" },
             { "2001:0DB8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64" },
             { "2001:db8::1", "2001:db8::/64" },
             { "::1", "::/64" },
             { "fe80::1%lo", "fe80::/64" }, // a link's addresses, as the library writes a peer on one
             { "fe80::2:3%2", "fe80::/64" },
             { "::ffff:198.51.100.7", "198.51.100.7" },
             { "198.51.100.7", "198.51.100.7" },
             { "not an address", "not an address" } })
        EXPECT_EQ (clientGroup (client), group) << client;
}

class Store : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (startPasswords());
        connection = openDatabase (database.db);
        store = std::make_unique<LicenceStore> (*connection);
        store->migrate();
        ASSERT_TRUE (store->licences.addProduct ({ "p", privateKeyIn (database.folder.path) }, 1));
    }

    LicenceRecord addLicence (const std::string& email, long long machines, const std::string& expires = {})
    {
        LicenceRecord licence;
        licence.product = "p";
        licence.email = email;
        licence.machines = machines;
        licence.expires = expires;
        licence.passwordHash = cheapHash ("pw");
        EXPECT_TRUE (store->licences.addLicence (licence, 1));
        return *store->licences.licence ("p", email);
    }

    // An attempt at the unlock, from a machine the licence records when one is given.
    Attempt countAttempt (const std::string& email, const std::string& client, const GuessLimits& limits, long long now,
                          const std::optional<std::pair<long long, std::string>>& machine = {})
    {
        return store->attempts.countAttempt (
            { "unlock", email, client, machine ? machineKeyOf (machine->first, machine->second) : std::string() },
            limits, now);
    }

    TestDatabase database { GetParam() };
    std::unique_ptr<Database> connection;
    std::unique_ptr<LicenceStore> store;
};

TEST_P (Store, AttemptsAreCountedBeforeTheyAreJudged)
{
    using Verdict = Attempt::Verdict;
    const GuessLimits limits { 3, 5, 900, 2 };
    const long long now = 100000;
    std::vector<long long> ids;

    for (auto i = 0; i < 3; ++i)
    {
        auto attempt = countAttempt ("Ann@example.com", "10.0.0.1", limits, now);
        ASSERT_EQ (attempt.verdict, Verdict::counted);
        ids.push_back (attempt.id);
    }

    // Three being checked: the fourth waits, whatever case the address is typed in.
    EXPECT_EQ (countAttempt ("ann@EXAMPLE.com", "10.0.0.2", limits, now).verdict, Verdict::busyEmail);

    // One the server could not judge is taken back; the others failed, and the address is locked
    // until the oldest of the three leaves the window.
    store->attempts.forgetAttempt (ids[0]);
    store->attempts.attemptFailed (ids[1]);
    store->attempts.attemptFailed (ids[2]);
    auto fourth = countAttempt ("ann@example.com", "10.0.0.2", limits, now + 10);
    ASSERT_EQ (fourth.verdict, Verdict::counted);
    store->attempts.attemptFailed (fourth.id);
    auto locked = countAttempt ("ann@example.com", "10.0.0.3", limits, now + 20);
    EXPECT_EQ (locked.verdict, Verdict::lockedByEmail);
    EXPECT_EQ (locked.lockedUntil, now + 900);
    EXPECT_EQ (countAttempt ("ann@example.com", "10.0.0.3", limits, now + 900).verdict, Verdict::counted);

    // One client's attempts at many addresses; and attempts left unjudged by a server that stopped
    // count for nothing once they are a minute old: only a checked secret fails.
    for (auto i = 0; i < 5; ++i)
        ASSERT_EQ (countAttempt ("u" + std::to_string (i) + "@example.com", "10.9.9.9", limits, now).verdict,
                   Verdict::counted);

    EXPECT_EQ (countAttempt ("v@example.com", "10.9.9.9", limits, now + 30).verdict, Verdict::busyClient);
    auto client = countAttempt ("v@example.com", "10.9.9.9", limits, now + 61);
    EXPECT_EQ (client.verdict, Verdict::counted);
    EXPECT_EQ (client.lockedUntil, 0);
}

// Others' failures lock the address for new machines; a machine the licence records answers to its own
// count alone, and its failures still count for the address.
TEST_P (Store, ARecordedMachineHasALimitOfItsOwn)
{
    using Verdict = Attempt::Verdict;
    const GuessLimits limits { 3, 100, 900, 2 };
    auto licence = addLicence ("ann@example.com", 3);
    const std::pair<long long, std::string> m1 { licence.id, "M1" }, m2 { licence.id, "M2" };
    auto fail = [&] (const std::optional<std::pair<long long, std::string>>& machine, const std::string& client)
    {
        auto attempt = countAttempt ("ann@example.com", client, limits, 10, machine);
        store->attempts.attemptFailed (attempt.id);
        return attempt.verdict;
    };

    for (auto i = 0; i < 3; ++i)
        ASSERT_EQ (fail ({}, "203.0.113.9"), Verdict::counted);

    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 20).verdict, Verdict::lockedByEmail);
    EXPECT_EQ (fail (m1, "198.51.100.1"), Verdict::counted);
    EXPECT_EQ (fail (m1, "203.0.113.9"), Verdict::counted);
    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 20, m1).verdict, Verdict::lockedByMachine);
    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 20, m2).verdict, Verdict::counted);

    // The machine's right password clears its own count, and leaves the address locked by the others'.
    EXPECT_FALSE (store->machines.records (licence.id, "M1"));
    EXPECT_EQ (store->machines.activate (licence.id, "M1", "Linux", 30, true).activation, Activation::recorded);
    EXPECT_TRUE (store->machines.records (licence.id, "M1"));
    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 40, m1).verdict, Verdict::counted);
    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 40).verdict, Verdict::lockedByEmail);

    // A right password from a new machine clears the address's count, the machines' failures with it.
    store->machines.activate (licence.id, "M9", "Linux", 50);
    EXPECT_EQ (countAttempt ("ann@example.com", "198.51.100.1", limits, 50).verdict, Verdict::counted);
}

TEST_P (Store, AnActivationJudgesTheLicenceAsItIsWhenItRecords)
{
    auto licence = addLicence ("ann@example.com", 2);
    auto activate = [&] (const std::string& machine, long long now = 10)
    { return store->machines.activate (licence.id, machine, "Linux", now).activation; };

    EXPECT_EQ (activate ("M1"), Activation::recorded);
    EXPECT_EQ (activate ("M1"), Activation::known);
    EXPECT_EQ (activate ("M2"), Activation::recorded);
    EXPECT_EQ (activate ("M3"), Activation::full);
    ASSERT_TRUE (store->machines.freeMachine (licence.id, "M1", 10));
    EXPECT_EQ (activate ("M3"), Activation::recorded);

    // A licence that went since its password was checked.
    EXPECT_EQ (store->machines.activate (licence.id + 1000, "M2", "Linux", 10).activation, Activation::gone);
    ASSERT_TRUE (store->licences.revoke ("p", "ann@example.com", 20));
    EXPECT_EQ (activate ("M2"), Activation::revoked);

    // Expiry, at 00:00 UTC of the day (2027-06-30 is 1814313600).
    auto expiring = addLicence ("bob@example.com", 5, "2027-06-30");
    auto at = [&] (long long now) { return store->machines.activate (expiring.id, "B1", "Linux", now); };
    EXPECT_EQ (at (1814313599).activation, Activation::recorded);
    EXPECT_EQ (at (1814313599).expiry.toMilliseconds(), 1814313600000LL);
    EXPECT_EQ (at (1814313600).activation, Activation::expired);

    // A date that cannot be read is never taken for "does not expire", and nothing is recorded.
    auto broken = addLicence ("eve@example.com", 5);
    connection->query ("UPDATE licences SET expires = '2027-+6-30' WHERE id = $1", { broken.id });
    EXPECT_EQ (store->machines.activate (broken.id, "E1", "Linux", 10).activation, Activation::badExpiry);
    EXPECT_TRUE (store->machines.machines (broken.id).empty());
    EXPECT_EQ (store->machines.machines (licence.id).size(), 2u);
}

// The activation and the renewal read the licence as every other door does: the account's password
// (its licences' own are blank once the address has an account) and the machines recorded. And a
// machine ID, in whatever case it comes, names the one recorded in capitals.
TEST_P (Store, EveryDoorReadsALicenceAlikeAndAMachineIdInAnyCase)
{
    auto licence = addLicence ("ann@example.com", 3);
    auto describe = [] (const LicenceRecord& read)
    {
        return std::to_string (read.id) + " " + read.product + " " + read.email + " " + std::to_string (read.machines) +
               " " + (read.passwordHash.empty() ? "no password" : read.passwordHash) + " " +
               std::to_string (read.used) + (read.revoked ? " revoked" : "");
    };
    auto account = connection->query ("SELECT password_hash FROM accounts WHERE email_key = 'ann@example.com'");
    ASSERT_EQ (account.size(), 1u);
    auto expected = std::to_string (licence.id) + " p ann@example.com 3 " + account[0][0].value_or ("") + " 1";

    auto activated = store->machines.activate (licence.id, "m1-box", "Linux", 10);
    EXPECT_EQ (activated.activation, Activation::recorded);
    EXPECT_EQ (activated.machine, "M1-BOX");
    EXPECT_EQ (describe (activated.licence), expected);
    EXPECT_EQ (describe (*store->licences.licence ("p", "ann@example.com")), expected);
    EXPECT_TRUE (store->machines.records (licence.id, "M1-Box"));

    store->machines.setToken (licence.id, "m1-BOX", "token-hash");
    auto renewed = store->machines.renew ("p", "token-hash", { "M1-box" }, 20);
    EXPECT_EQ (renewed.activation, Activation::known);
    EXPECT_EQ (renewed.machine, "M1-BOX");
    EXPECT_EQ (describe (renewed.licence), expected);

    EXPECT_FALSE (store->machines.freeMachine (licence.id, "m1 box", 30)); // no machine ID
    EXPECT_TRUE (store->machines.freeMachine (licence.id, "m1-box", 30));
    EXPECT_TRUE (store->machines.machines (licence.id).empty());
}

TEST_P (Store, TheRulesMakeAKeyFileOnlyForARecordedMachine)
{
    auto licence = addLicence ("ann@example.com", 1);
    ProductKeys keys;
    std::string problem;
    ASSERT_TRUE (keys.load (*store, problem)) << problem;
    auto request = [&] (const std::string& password, const std::string& machine)
    {
        UnlockRequest unlockRequest { "p", "ann@example.com", password, "Linux", machine };
        return unlock (*store, keys, unlockRequest, "10.0.0.1", 1000, 10);
    };

    for (auto i = 0; i < 9; ++i)
    {
        auto wrong = request ("nope", "M1");
        EXPECT_EQ (wrong.outcome, UnlockOutcome::wrongPassword);
        EXPECT_TRUE (wrong.keyFile.empty());
    }

    auto right = request ("pw", "M1");
    EXPECT_EQ (right.outcome, UnlockOutcome::unlocked);
    EXPECT_EQ (right.keyFile.rfind ("Keyfile for p\r\nUser: ann@example.com\r\nEmail: ann@example.com\r\n"
                                    "Machine numbers: M1\r\nCreated: ",
                                    0),
               0u)
        << right.keyFile;
    // The right password cleared the nine failures: nine more are not yet the limit.
    for (auto i = 0; i < 9; ++i)
        EXPECT_EQ (request ("nope", "M1").outcome, UnlockOutcome::wrongPassword);

    auto full = request ("pw", "M2");
    EXPECT_EQ (full.outcome, UnlockOutcome::machineLimit);
    EXPECT_TRUE (full.keyFile.empty());
    EXPECT_EQ (full.licence.used, 1);

    connection->query ("UPDATE licences SET expires = '2027-06-31' WHERE id = $1", { licence.id });
    auto broken = request ("pw", "M1");
    EXPECT_EQ (broken.outcome, UnlockOutcome::badExpiry);
    EXPECT_TRUE (broken.keyFile.empty());
    EXPECT_NE (broken.problem.find ("2027-06-31"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Databases, Store, testing::Values ("sqlite", "postgresql"));
} // namespace
