// SPDX-License-Identifier: Apache-2.0
#include "module/module.h"

namespace {
// Position gives each slot its meaning: level at 0, entry points at 1 to 3, terminate at 9, zero
// elsewhere.
const ModuleDescriptor descriptor = {{
    QV_DESCRIPTOR_LEVEL,
    reinterpret_cast<qv_word>(&esm_init),
    reinterpret_cast<qv_word>(&esm_version),
    reinterpret_cast<qv_word>(&esm_request),
    0, 0, 0, 0, 0,
    reinterpret_cast<qv_word>(&esm_terminate),
    0, 0,
}};
}  // namespace

const ModuleDescriptor* module_descriptor() { return &descriptor; }
