// No secret is left in memory that is given back: the programs run with an allocator shim that looks
// into every block they free for a private exponent's digits, passwords and a vendor's token.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace
{
const std::string shortPassword = "Zq7hRpw9041x"; // held inside a string object, not a block of its own
const std::string longPassword = "a much longer passphrase, Zq7hR 9041x, of many words";
const std::string newPassword = "the vendor's new password 5521";

// The shim in the environment of every program started while it lives.
class FreedSecrets
{
public:
    explicit FreedSecrets (const std::vector<std::string>& secrets)
    {
        std::ofstream (folder.path + "/secrets") << [&]
        {
            std::string lines;

            for (auto& secret : secrets)
                lines += secret + "\n";

            return lines;
        }();
        setenv ("FREED_SECRETS", (folder.path + "/secrets").c_str(), 1);
        setenv ("FREED_SECRETS_REPORT", (folder.path + "/report").c_str(), 1);
        setenv ("LD_PRELOAD", RSAHEX_FREED_SECRETS_SHIM, 1);
    }

    ~FreedSecrets()
    {
        unsetenv ("LD_PRELOAD");
        unsetenv ("FREED_SECRETS");
        unsetenv ("FREED_SECRETS_REPORT");
    }

    // A line for each freed block that held a secret, with the secret's number.
    std::string report() const
    {
        return readFile (folder.path + "/report");
    }

private:
    ScratchFolder folder;
};

// Digits from the middle of a fixture's private exponent, in both cases.
std::vector<std::string> exponentDigits (const std::string& name = "rsa2048.private")
{
    auto exponent = fixtureKey (name);
    auto digits = exponent.substr (100, 32);
    auto capitals = digits;

    for (auto& c : capitals)
        c = (char) std::toupper ((unsigned char) c);

    return { digits, capitals };
}

TEST (FreedSecrets, TheToolsClearTheKeyBeforeTheyFreeIt)
{
    ScratchFolder folder;
    auto key = privateKeyIn (folder.path);
    auto keyText = fixtureKey ("rsa2048.private");
    keyText = keyText.substr (0, keyText.find ('\n'));
    auto secrets = exponentDigits();
    secrets.push_back ("not a secret: the text to encode");
    FreedSecrets shim (secrets);

    EXPECT_EQ (runTool ({ "-e", "abc", "-" }, StandardOutput::pipe, 60, {}, inputOf (keyText)).status, 0);
    EXPECT_EQ (runTool ({ "-d", "abc1234", keyText }).status, 0);
    auto made = runProgram (RSAHEX_KEYFILE_EXECUTABLE, { "--app", product, "--email", "ann@example.com", "--machines",
                                                         "M1", "--private-key", key });
    EXPECT_EQ (made.status, 0) << made.err;
    EXPECT_EQ (shim.report(), "") << "the exponent's digits were freed uncleared";

    // What is not a secret is freed as it was, and the shim sees it.
    EXPECT_EQ (
        runTool ({ "-e", "not a secret: the text to encode", "-" }, StandardOutput::pipe, 60, {}, inputOf (keyText))
            .status,
        0);
    EXPECT_NE (shim.report().find ("secret 02"), std::string::npos);
}

class FreedSecretsServer : public testing::TestWithParam<std::string>
{
protected:
    TestDatabase database { GetParam() };
};

TEST_P (FreedSecretsServer, PasswordsTokensAndKeysAreClearedBeforeTheyAreFreed)
{
    ASSERT_EQ (addProduct (database).status, 0);
    auto& db = database.db;

    for (auto& [email, password] :
         { std::pair { "ann@example.com", shortPassword }, { "bob@example.com", longPassword } })
        ASSERT_EQ (unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", email, "--machines", "5" },
                            inputOf (password + "\n"))
                       .status,
                   0);

    auto made = unlockd ({ "token", "add", "--db", db, "--name", "shop" });
    ASSERT_EQ (made.status, 0) << made.err;
    auto token = made.out.substr (0, made.out.size() - 1);
    // The product's key at the start (the one addProduct gives it), let go when SIGHUP loads another.
    auto secrets = exponentDigits ("rsa1024.private");
    secrets.insert (secrets.end(),
                    { shortPassword, encoded (longPassword), longPassword, token.substr (3), newPassword });
    auto later = exponentDigits ("rsa2048.private");
    secrets.insert (secrets.end(), later.begin(), later.end());
    auto laterKey = database.folder.path + "/later.private";
    copyFixtureKey ("rsa2048.private", laterKey);
    // Through TLS on SQLite, in the clear on PostgreSQL: each way in once.
    auto tls = GetParam() == "sqlite";
    auto cert = database.folder.path + "/cert.pem", tlsKey = database.folder.path + "/key.pem";
    auto args = std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0" };

    if (tls)
    {
        ASSERT_EQ (runProgram ("/usr/bin/openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tlsKey,
                                                     "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1" })
                       .status,
                   0);
        args.insert (args.end(), { "--tls-cert", cert, "--tls-key", tlsKey });
    }

    FreedSecrets shim (secrets);
    UnlockServer server (args);
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string (server.port));
    client.enable_server_certificate_verification (false);

    auto unlock = [&] (const std::string& email, const std::string& password, const std::string& machine)
    {
        auto reply = client.Post ("/unlock", form (email, password, machine), "application/x-www-form-urlencoded");
        return reply ? reply->body : "no reply";
    };

    for (auto i = 0; i < 3; ++i)
    {
        auto machine = "M" + std::to_string (i);
        EXPECT_NE (unlock ("ann@example.com", shortPassword, machine).find ("<KEY>"), std::string::npos);
        EXPECT_NE (unlock ("bob@example.com", longPassword, machine).find ("<KEY>"), std::string::npos);
    }

    EXPECT_NE (unlock ("bob@example.com", shortPassword, "M9").find ("<ERROR"), std::string::npos);

    // The vendor's API takes a token on every request, and a password on this one.
    httplib::Headers bearer { { "Authorization", "Bearer " + token } };
    auto listed = client.Get ("/api/v1/licences?email=bob%40example.com", bearer);
    ASSERT_TRUE (listed);
    auto id = listed->body.substr (listed->body.find ("\"id\":") + 5);
    id = id.substr (0, id.find_first_not_of ("0123456789"));
    auto changed = client.Put (("/api/v1/licences/" + id + "/password").c_str(), bearer,
                               "{\"password\": \"" + newPassword + "\"}", "application/json");
    ASSERT_TRUE (changed);
    EXPECT_EQ (changed->status, 204) << changed->body;

    // Another key for the product, loaded on SIGHUP in the place of the one the signer held.
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--private-key", laterKey }).status,
               0);
    ASSERT_TRUE (server.hangUpSigner());
    ASSERT_TRUE (awaitText ([&] { return server.log(); }, "SIGHUP: keys loaded")) << server.log();
    EXPECT_NE (unlock ("ann@example.com", shortPassword, "M5").find ("<KEY>"), std::string::npos);

    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (shim.report(), "") << "secrets freed uncleared: 0-1 the exponent at the start, 2-4 passwords, "
                                     "5 the token, 6 a new password, 7-8 the exponent loaded on SIGHUP";
}

INSTANTIATE_TEST_SUITE_P (Databases, FreedSecretsServer, testing::Values ("sqlite", "postgresql"));
} // namespace
