// The products' private keys in a process of their own, which makes key files for the fields it is
// given and nothing else; the process that faces the network never reads a key. The keys are the
// ones it loaded at the server's start or on the last SIGHUP sent to the signer itself, which only
// root may send it: the network side can neither choose a key nor make the signer load one. With
// --keys, the keys come from root's folder alone, whatever paths the database names.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "key_folder.h"
#include "privileges.h"
#include "unlock_rules.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace rsahex
{
class RemoteSigner : public KeySigner
{
public:
    RemoteSigner (int socket, pid_t signer) : fd (socket), signerProcess (signer)
    {
    }

    ~RemoteSigner() override;

    // At the server's start, every product's key as the database names it then; after that, what the
    // signer's last load came to, with no load: only a SIGHUP to the signer loads again. On failure
    // the keys held stay, and the reason names the product and its path, never the key.
    bool load (std::string& problem, size_t& products);

    // The licence's app and the time are not sent: the signer takes the product's ID and its own
    // clock.
    bool canSign (const std::string& product, std::string& problem) override;
    std::string sign (const std::string& product, const Licence& licence, long long now, std::string& problem) override;

    // The fingerprint of the product's key as the signer holds it (keyFingerprint), or empty with the
    // reason.
    std::string fingerprint (const std::string& product, std::string& problem);

    // Whether the signing process answers a question within the deadline: a process that is gone, or
    // stopped (SIGSTOP) or stuck, does not.
    bool alive (std::chrono::milliseconds deadline = std::chrono::milliseconds (1000));

    // The signing process: a SIGHUP it passes on follows its load; one from anyone else loads nothing.
    pid_t process() const
    {
        return signerProcess;
    }

private:
    std::string ask (const std::string& request, std::string& problem);
    bool readLateReplies (int milliseconds);

    int fd;
    pid_t signerProcess;
    std::mutex turn;
    size_t lateReplies = 0; // answers to pings that came after their deadline, still to be read
};

// Forks the signing process, which opens the database at where itself, only to load the keys, and,
// started by root, takes only root's own key files, never through a symbolic link. Given a folder
// (its fd not -1), it takes only keys within it; this process closes it. Called before the server opens a
// connection, starts a thread or reads a secret the signer does not need (the relay's password, the TLS key), so that
// the child holds none of them. Null when it cannot.
std::unique_ptr<RemoteSigner> startSigner (const std::string& where, const std::optional<NetworkUser>& network,
                                           const KeyFolder& folder, std::string& problem);
} // namespace rsahex
