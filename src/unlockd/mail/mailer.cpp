// Each mail is multipart/alternative, a text part and an HTML part, both quoted-printable. Each mail
// makes its link when it is sent, so that the database never holds a link's token, only its hash. A try that failed
// keeps its link: the relay may have taken the mail all the same (it was slow to say so, or the server stopped while it
// waited), and the customer's link must work.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "mailer.h"

#include "api_tokens.h"
#include "client_address.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_store.h"
#include "log_file.h"
#include "mail_address.h"
#include "plain_text.h"

#include <curl/curl.h>
#include <mstch/mstch.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace rsahex
{
namespace
{
constexpr long long linkSeconds = 7 * 86400;
const std::string subjectField = "Subject: ";

// The host of scheme://[user@]host[:port][/...], without brackets.
std::string hostOf (const std::string& url)
{
    auto start = url.find ("://") + 3;
    auto end = url.find_first_of ("/?", start);
    auto authority = url.substr (start, end == std::string::npos ? std::string::npos : end - start);
    authority = authority.substr (authority.find ('@') == std::string::npos ? 0 : authority.find ('@') + 1);

    if (! authority.empty() && authority[0] == '[')
        return authority.substr (1, authority.find (']') - 1);

    return authority.substr (0, authority.rfind (':'));
}

// A header's text in RFC 2047's form when it is not ASCII: encoded words of at most 75 characters
// (42 bytes make 56 of base64, 68 with =?utf-8?b? and ?=, so that even "Subject: " and the first
// word keep to RFC 5322's 78), each cut between characters, on lines of their own, which readers join
// without the folds (RFC 2047, 6.2).
std::string headerText (const std::string& text)
{
    if (std::all_of (text.begin(), text.end(), [] (char c) { return (unsigned char) c < 0x80; }))
        return text;

    std::string words;

    for (size_t start = 0; start < text.size();)
    {
        auto end = std::min (start + 42, text.size());

        while (end < text.size() && ((unsigned char) text[end] & 0xc0) == 0x80)
            --end;

        auto piece = text.substr (start, end - start);
        std::string encoded (sodium_base64_ENCODED_LEN (piece.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64 (encoded.data(), encoded.size(), (const unsigned char*) piece.data(), piece.size(),
                           sodium_base64_VARIANT_ORIGINAL);
        words += (words.empty() ? "" : "\r\n ") + std::string ("=?utf-8?b?") + encoded.c_str() + "?=";
        start = end;
    }

    return words;
}

// The From: header's mailbox: the vendor's name as RFC 5322's quoted string (3.2.4), or as encoded
// words when it is not ASCII, then the address. A name holds no control character (vendor set
// refuses them), so no line can end inside it but where it is folded here.
std::string fromMailbox (const std::string& name, const std::string& address)
{
    if (name.empty())
        return address;

    auto words = headerText (name);

    if (words != name)
        return words + "\r\n <" + address + ">";

    std::string quoted = "\"";

    for (auto c : name)
        quoted += c == '"' || c == '\\' ? std::string ("\\") + c : std::string (1, c);

    return quoted + "\" <" + address + ">";
}

// The HTML part's text for the link's address: the public URL may hold an & or a '.
std::string inHtml (const std::string& text)
{
    std::string html;

    for (auto c : text)
        html += c == '&' ? std::string ("&amp;") : c == '\'' ? std::string ("&#39;") : std::string (1, c);

    return html;
}

// A rendered part as quoted-printable (RFC 2045, 6.7), its link's marks replaced by the link, onto the
// end of a message that has room for it, so that no copy of the token is freed uncleared. Lines are
// of at most 76 characters; a space or tab at a line's end, and a dot at a line's start (which SMTP
// would take for the end of the message), are encoded.
void appendQuotedPrintable (std::string& message, const std::string& text, const std::string& link,
                            const std::string& token)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t line = 0;
    auto put = [&] (unsigned char c, bool lineEnds)
    {
        if (line > 72)
        {
            message.append ("=\r\n");
            line = 0;
        }

        auto plain =
            (c >= 33 && c <= 126 && c != '=' && ! (c == '.' && line == 0)) || ((c == ' ' || c == '\t') && ! lineEnds);

        if (plain)
            message += (char) c;
        else
            message.append ({ '=', hex[c >> 4], hex[c & 15] });

        line += plain ? 1 : 3;
    };

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        {
            message.append ("\r\n");
            line = 0;
            ++i;
        }
        else if (text[i] == linkMark)
        {
            for (auto c : link)
                put ((unsigned char) c, false);

            for (auto c : token)
                put ((unsigned char) c, false);
        }
        else
            put ((unsigned char) text[i], i + 1 == text.size() || text[i + 1] == '\r');
    }
}

struct Upload
{
    const std::string& text;
    size_t sent = 0;
};

size_t readMessage (char* into, size_t size, size_t count, void* upload)
{
    auto& message = *(Upload*) upload;
    auto n = std::min (size * count, message.text.size() - message.sent);
    std::memcpy (into, message.text.data() + message.sent, n);
    message.sent += n;
    return n;
}

int keepGoing (void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return ((std::atomic<bool>*) stopping)->load() ? 1 : 0;
}
} // namespace

std::string checkMailSettings (MailSettings& settings)
{
    if (settings.smtp.empty())
        return ! settings.from.empty() || ! settings.publicUrl.empty() || ! settings.credentialsFile.empty() ||
                       ! settings.caFile.empty()
                   ? "--mail-from, --public-url, --smtp-credentials and --smtp-ca go with --smtp URL"
               : settings.templatesFolder.empty() ? std::string()
                                                  : "--templates DIR goes with --smtp URL";

    auto templates = loadMailTemplates (settings.templatesFolder, settings.templates);

    if (! templates.empty())
        return templates;

    auto secure = settings.smtp.rfind ("smtps://", 0) == 0;

    if ((! secure && settings.smtp.rfind ("smtp://", 0) != 0) || ! isPlainText (settings.smtp) ||
        settings.smtp.find (' ') != std::string::npos || hostOf (settings.smtp).empty())
        return "--smtp takes smtp://HOST[:PORT] or smtps://HOST[:PORT], not '" + settings.smtp + "'";

    if (! isMailbox (settings.from))
        return "--mail-from takes the address the mail comes from, not '" + settings.from + "'";

    auto& url = settings.publicUrl;

    while (! url.empty() && url.back() == '/')
        url.pop_back();

    if (url.empty())
        return "mail needs --public-url, the https:// address that customers reach the server at, for its links";

    if ((url.rfind ("https://", 0) != 0 && url.rfind ("http://", 0) != 0) || ! isPlainText (url) ||
        url.find_first_of (" \"<>") != std::string::npos || hostOf (url).empty())
        return "--public-url takes the https:// address that customers reach the server at, not '" + url + "'";

    if (settings.credentialsFile.empty())
        return {};

    std::string text;
    mode_t mode = 0;
    auto problem = readSmallFile (settings.credentialsFile, settings.credentialsFile, text, mode);

    if (! problem.empty())
        return problem;

    auto line = text.substr (0, text.find ('\n'));
    clearText (text);

    if (! line.empty() && line.back() == '\r')
        line.pop_back();

    auto colon = line.find (':');

    if (colon == std::string::npos || colon == 0 || (mode & 077) != 0)
    {
        clearText (line);
        return settings.credentialsFile + " must hold USER:PASSWORD on its first line, readable by its owner alone";
    }

    settings.user = line.substr (0, colon);
    settings.password = line.substr (colon + 1);
    clearText (line);
    return {};
}

struct Mailer::State
{
    MailSettings settings;
    std::string database;
    std::atomic<bool> stopping { false };
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    int sending = -1; // the relay's socket while a mail is sent, under the mutex

    void run();
    void sendDue (LicenceStore& store);
    std::string send (const std::string& to, const std::string& message);
    std::string messageFor (const QueuedMail& mail, const LicenceRecord& licence, const std::string& reason,
                            const std::string& token, const std::map<std::string, std::string>& names);
};

std::string Mailer::State::messageFor (const QueuedMail& mail, const LicenceRecord& licence, const std::string& reason,
                                       const std::string& token, const std::map<std::string, std::string>& names)
{
    char date[64];
    auto now = std::time (nullptr);
    std::strftime (date, sizeof (date), "%a, %d %b %Y %H:%M:%S +0000", std::gmtime (&now));
    auto domain = settings.from.substr (settings.from.find ('@') + 1);
    auto values = mailValues (mail, licence, reason, names);

    auto& parts = settings.templates.at (mail.kind);
    auto text = mstch::render (parts.text, values);
    auto html = mstch::render (parts.html, values);
    auto blank = text.find ("\r\n\r\n");
    auto subject = text.substr (subjectField.size(), blank - subjectField.size());
    text.erase (0, blank + 4);
    subject.erase (std::remove (subject.begin(), subject.end(), linkMark), subject.end());
    auto boundary = "=_rsahex-" + std::to_string (mail.id) + "-" + std::to_string (now);
    auto part = [&] (const char* type)
    {
        return "--" + boundary + "\r\nContent-Type: " + type +
               "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    };
    auto message = "From: " + fromMailbox (names.at ("vendorName"), settings.from) + "\r\nTo: " + mail.to +
                   "\r\nSubject: " + headerText (subject) + "\r\nDate: " + date + "\r\nMessage-ID: <mail-" +
                   std::to_string (mail.id) + "." + std::to_string (now) + "@" + domain +
                   ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"" + boundary +
                   "\"\r\n\r\n";
    auto textHead = part ("text/plain"), htmlHead = part ("text/html");
    auto link = settings.publicUrl +
                (mail.kind == mailKind::vendorSetPassword ? "/vendor/set-password?token=" : "/account/password?token=");
    auto htmlLink = inHtml (link);
    auto marks = (size_t) std::count (text.begin(), text.end(), linkMark) +
                 (size_t) std::count (html.begin(), html.end(), linkMark);

    // Made in place, so that no copy of the token is freed uncleared: quoted-printable takes at most
    // three characters a byte, and three more a line of at least 24.
    auto room = message.size() + textHead.size() + htmlHead.size() + boundary.size() + 16 +
                4 * (text.size() + html.size() + marks * (htmlLink.size() + token.size()));
    message.reserve (room);
    message.append (textHead);
    appendQuotedPrintable (message, text, link, token);
    message.append ("\r\n").append (htmlHead);
    appendQuotedPrintable (message, html, htmlLink, token);
    message.append ("\r\n--").append (boundary).append ("--\r\n");
    return message;
}

// curl waits for the relay's answer to a whole message without calling back, whatever its timeouts
// say: a stop shuts the socket down, so that the wait ends at once. curl's socket is opened and closed
// here, so that the one shut down is never another that took its number.
curl_socket_t openRelaySocket (void* owner, curlsocktype, curl_sockaddr* address)
{
    auto& state = *(Mailer::State*) owner;
    auto fd = socket (address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    std::lock_guard<std::mutex> lock (state.mutex);

    if (fd >= 0 && state.stopping)
        shutdown (fd, SHUT_RDWR);

    state.sending = fd;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int closeRelaySocket (void* owner, curl_socket_t fd)
{
    auto& state = *(Mailer::State*) owner;
    std::lock_guard<std::mutex> lock (state.mutex);

    if (state.sending == fd)
        state.sending = -1;

    return close (fd);
}

std::string Mailer::State::send (const std::string& to, const std::string& message)
{
    auto curl = curl_easy_init();

    if (curl == nullptr)
        return "cannot start curl";

    char error[CURL_ERROR_SIZE] = {};
    Upload upload { message };
    curl_slist* recipients = curl_slist_append (nullptr, ("<" + to + ">").c_str());
    auto secure = settings.smtp.rfind ("smtps://", 0) == 0;
    curl_easy_setopt (curl, CURLOPT_URL, settings.smtp.c_str());
    curl_easy_setopt (curl, CURLOPT_MAIL_FROM, ("<" + settings.from + ">").c_str());
    curl_easy_setopt (curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt (curl, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt (curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt (curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt (curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT, 5L);
    // RFC 5321 (4.5.3.2) lets a relay take up to 10 minutes to accept a message's end: a try cut short
    // before then may have been delivered all the same, and tried again it would reach the customer
    // once more each time. A stop still ends a try at once.
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 660L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (curl, CURLOPT_XFERINFOFUNCTION, keepGoing);
    curl_easy_setopt (curl, CURLOPT_XFERINFODATA, &stopping);
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt (curl, CURLOPT_OPENSOCKETFUNCTION, openRelaySocket);
    curl_easy_setopt (curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt (curl, CURLOPT_CLOSESOCKETFUNCTION, closeRelaySocket);
    curl_easy_setopt (curl, CURLOPT_CLOSESOCKETDATA, this);

    // Off this machine, the mail and the relay's password travel only encrypted.
    if (! secure)
        curl_easy_setopt (curl, CURLOPT_USE_SSL,
                          isLoopbackAddress (hostOf (settings.smtp)) || hostOf (settings.smtp) == "localhost"
                              ? (long) CURLUSESSL_TRY
                              : (long) CURLUSESSL_ALL);

    if (! settings.caFile.empty())
        curl_easy_setopt (curl, CURLOPT_CAINFO, settings.caFile.c_str());

    if (! settings.user.empty())
    {
        curl_easy_setopt (curl, CURLOPT_USERNAME, settings.user.c_str());
        curl_easy_setopt (curl, CURLOPT_PASSWORD, settings.password.c_str());
    }

    auto result = curl_easy_perform (curl);
    curl_slist_free_all (recipients);
    curl_easy_cleanup (curl);
    return result == CURLE_OK ? std::string() : std::string (error[0] != 0 ? error : curl_easy_strerror (result));
}

namespace
{
// A vendor user's mail is of no licence: the values of one with the user's address alone, while the
// user waits for a password.
std::optional<LicenceRecord> vendorUserMail (LicenceStore& store, const QueuedMail& mail)
{
    auto user = store.vendorUsers.user (mail.to);

    if (! user || ! user->passwordHash.empty())
        return std::nullopt;

    LicenceRecord licence;
    licence.email = user->email;
    return licence;
}
} // namespace

void Mailer::State::sendDue (LicenceStore& store)
{
    for (auto& mail : store.mail.claimDueMail ((long long) std::time (nullptr), 10))
    {
        auto now = (long long) std::time (nullptr);
        auto vendorUser = mail.kind == mailKind::vendorSetPassword;
        auto licence = vendorUser ? vendorUserMail (store, mail) : store.licences.licenceById (mail.licence);
        std::string problem = licence      ? ""
                              : vendorUser ? "the vendor user is gone or has a password"
                                           : "the licence is gone";

        // A licence deleted needs no mail, nor does a mail of a kind that this server does not know,
        // from a newer one; a mail whose news no longer holds is dropped, and the log says why.
        auto wanted = licence && settings.templates.count (mail.kind);
        auto holds = wanted && ! vendorUser ? newsHolds (mail, *licence) : Checked();
        std::string givenUp;

        if (! holds)
        {
            store.mail.mailDropped (mail.id, now, holds.reason());
            logLine ("mail " + logField (mail.kind) + " to=\"" + logField (mail.to) + "\" dropped: " + holds.reason());
            continue;
        }

        auto token = makeToken();
        auto hash = tokenHash (token);

        // Queued before addresses were checked where they enter: never handed to the relay.
        if (wanted && ! isMailbox (mail.to))
        {
            problem = "the address is not one that mail is sent to";
            store.mail.mailRefused (mail.id, problem);
            givenUp = "; not tried, the mail is failed";
        }
        else if (wanted)
        {
            if (carriesLink (mail.kind))
                store.mail.addLink (hash, mail.licence,
                                    vendorUser ? vendorLinkPurpose + emailKey (mail.to) : std::string ("password"),
                                    now + linkSeconds);

            auto message =
                messageFor (mail, *licence, vendorUser ? std::string() : store.licences.revokeReason (licence->id),
                            token, store.vendor.names (licence->product));
            problem = send (mail.to, message);
            clearText (message);
        }

        clearText (token);

        if (problem.empty() || ! wanted)
            store.mail.mailSent (mail.id, now);
        else if (givenUp.empty() && store.mail.mailFailed (mail, now, problem))
            givenUp = "; given up after " + std::to_string (MailQueue::mailTries) + " tries, the mail is failed";

        // A mail left unsent says so, and why: the line must not tell the vendor a customer has it.
        auto outcome = ! problem.empty() ? "failed: " + logField (problem)
                       : wanted          ? std::string ("sent")
                       : settings.templates.count (mail.kind)
                           ? std::string ("not sent: a new password was set first")
                           : std::string ("not sent: this server has no text for it");
        logLine ("mail " + logField (mail.kind) + " to=\"" + logField (mail.to) + "\" " + outcome + givenUp);
    }
}

void Mailer::State::run()
{
    std::unique_ptr<Database> connection;
    std::string mismatch;

    while (! stopping)
    {
        try
        {
            if (connection == nullptr)
                connection = openDatabase (database, IfMissing::refuse);

            // No mail leaves while the schema is not this server's; the server says why once.
            checkSchema (*connection);
            mismatch.clear();
            LicenceStore store (*connection, "mailer");
            sendDue (store);
        }
        catch (const SchemaMismatch& failure)
        {
            if (mismatch != failure.what())
                logLine (std::string ("rsahex-unlockd: mail waits: ") + failure.what());

            mismatch = failure.what();
        }
        catch (const DatabaseError& failure)
        {
            connection.reset();
            logLine (std::string ("rsahex-unlockd: mail: database: ") + failure.what());
        }

        std::unique_lock<std::mutex> lock (mutex);
        wake.wait_for (lock, std::chrono::seconds (1), [this] { return stopping.load(); });
    }
}

Mailer::Mailer (const MailSettings& settings, const std::string& database) : state (std::make_unique<State>())
{
    state->settings = settings;
    state->database = database;
    curl_global_init (CURL_GLOBAL_DEFAULT);
    state->thread = std::thread ([this] { state->run(); });
}

Mailer::~Mailer()
{
    {
        std::lock_guard<std::mutex> lock (state->mutex);
        state->stopping = true;

        if (state->sending >= 0)
            shutdown (state->sending, SHUT_RDWR);
    }

    state->wake.notify_all();
    state->thread.join();
    clearText (state->settings.password);
}
} // namespace rsahex
