// The module's one translation unit, as JUCE builds its own modules.
// SPDX-License-Identifier: ISC
#ifdef RSAHEX_UNLOCKING_H_INCLUDED
#error "Incorrect use of JUCE cpp file"
#endif

#include "rsahex_unlocking.h"

#include "gui/rsahex_ActivationComponent.cpp"
#include "licence/rsahex_LicenceStatus.cpp"
