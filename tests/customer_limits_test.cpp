// The customer's pages against requests sent all at once: the free limit holds however the frees
// arrive, at one server or several.
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

namespace
{
std::string cookieOf (const httplib::Result& reply)
{
    auto line = reply ? reply->get_header_value ("Set-Cookie") : std::string();
    return line.substr (0, line.find (';'));
}

// The CSRF cookie and the token of the forms before a session.
struct SignInForm
{
    std::string cookie, csrf;
};

SignInForm signInForm (int port)
{
    auto form = httplib::Client ("127.0.0.1", port).Get ("/account/sign-in");
    return { cookieOf (form), form ? fieldIn (form->body, "csrf") : std::string() };
}

// A customer signed in: the session's cookie and its forms' token.
struct Session
{
    std::string cookie, csrf;
};

Session signIn (int port, const std::string& email, const std::string& password)
{
    auto form = signInForm (port);
    httplib::Client client ("127.0.0.1", port);
    auto signedIn = client.Post ("/account/sign-in", { { "Cookie", form.cookie } },
                                 "csrf=" + form.csrf + "&email=" + encoded (email) + "&password=" + encoded (password),
                                 "application/x-www-form-urlencoded");
    auto cookie = cookieOf (signedIn);
    auto page = client.Get ("/account/", { { "Cookie", cookie } });
    return { cookie, page ? fieldIn (page->body, "csrf") : std::string() };
}

class CustomerLimits : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
    }

    TestDatabase database { GetParam() };
};

// 30 machines freed at once, half through each of two servers of one database, with 3 allowed.
TEST_P (CustomerLimits, FreesSentAtOnceNeverPassTheLimit)
{
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 40).status, 0);
    std::vector<std::string> args { "--db", database.db, "--listen", "127.0.0.1:0", "--self-service-frees", "3" };
    UnlockServer one (args), two (args);
    ASSERT_NE (one.port, 0) << one.log();
    ASSERT_NE (two.port, 0) << two.log();

    for (auto i = 0; i < 30; ++i)
        ASSERT_EQ (post (one.port, form ("ann@example.com", "pw", "M" + std::to_string (i))).rfind ("200 <MESSAGE", 0),
                   0u);

    auto session = signIn (one.port, "ann@example.com", "pw");
    ASSERT_FALSE (session.csrf.empty());
    auto replies = allAtOnce (30,
                              [&] (size_t i)
                              {
                                  httplib::Client client ("127.0.0.1", i % 2 == 0 ? one.port : two.port);
                                  auto reply =
                                      client.Post ("/account/free", { { "Cookie", session.cookie } },
                                                   "csrf=" + session.csrf + "&licence=1&machine=M" + std::to_string (i),
                                                   "application/x-www-form-urlencoded");
                                  return reply ? std::to_string (reply->status) : "no reply";
                              });
    EXPECT_EQ (std::count (replies.begin(), replies.end(), "303"), 3);
    EXPECT_EQ (std::count (replies.begin(), replies.end(), "429"), 27);
    auto machines =
        unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", "ann@example.com" }).out;
    EXPECT_EQ (std::count (machines.begin(), machines.end(), '\n'), 27) << machines;
    EXPECT_EQ (one.stop(), 0);
    EXPECT_EQ (two.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, CustomerLimits, testing::Values ("sqlite", "postgresql"));
} // namespace
