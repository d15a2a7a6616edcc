// The words of a shop's event's outcomes.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "webhook_outcomes.h"

namespace rsahex
{
// Turns a webhook outcome into its fixed word through a switch with no default, so a compiler that
// warns about unhandled enumerators can point to one added without a word here. Each word is a
// string literal: the pointer stays valid for the whole run and the caller frees nothing.
const char* outcomeWord (StoreOutcome outcome)
{
    switch (outcome)
    {
        case StoreOutcome::licenceMade:
            return "licence-made";
        case StoreOutcome::machinesAdded:
            return "machines-added";
        case StoreOutcome::revoked:
            return "revoked";
        case StoreOutcome::machinesTakenBack:
            return "machines-taken-back";
        case StoreOutcome::replayed:
            return "replayed";
        case StoreOutcome::unknownOffer:
            return "unknown-offer";
        case StoreOutcome::noPurchase:
            return "no-purchase";
        case StoreOutcome::refundKept:
            return "refund-kept";
        case StoreOutcome::refundedBefore:
            return "refunded-before";
        case StoreOutcome::paymentKept:
            return "payment-kept";
        case StoreOutcome::renewed:
            return "renewed";
        case StoreOutcome::subscriptionLinked:
            return "subscription-linked";
        case StoreOutcome::cancelled:
            return "cancelled";
        case StoreOutcome::paymentFailed:
            return "payment-failed";
        case StoreOutcome::ended:
            return "ended";
        case StoreOutcome::periodTakenBack:
            return "period-taken-back";
        case StoreOutcome::subscriptionKept:
            return "subscription-kept";
        case StoreOutcome::endedBefore:
            return "ended-before";
    }

    // Reached only by a value that matches no case above, such as a number cast to the enum; the
    // caller still gets a word, not a null pointer.
    return "unknown";
}
} // namespace rsahex
