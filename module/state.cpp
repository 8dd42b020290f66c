// SPDX-License-Identifier: Apache-2.0
#include "module/state.h"

namespace {
ModuleState state;
}  // namespace

ModuleState& module_state() { return state; }
