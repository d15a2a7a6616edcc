/*******************************************************************************
 The licence of a JUCE product kept by rsahex-unlockd: activation, deactivation,
 renewal, trials and the offline key file, and a component that shows them.

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 rsahex_unlocking
  vendor:             rsahex
  version:            1.1.0
  name:               rsahex unlocking
  description:        Activation, deactivation, renewal and trials against rsahex-unlockd
  minimumCppStandard: 17

  dependencies:       juce_product_unlocking juce_data_structures juce_gui_basics

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/
// SPDX-License-Identifier: ISC

#pragma once
#define RSAHEX_UNLOCKING_H_INCLUDED

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_product_unlocking/juce_product_unlocking.h>

#include "licence/rsahex_LicenceStatus.h"

// The component uses the status.
#include "gui/rsahex_ActivationComponent.h"
