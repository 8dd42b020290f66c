// SPDX-License-Identifier: Apache-2.0
// The host services pam_qvesm gives the passtoken facility: the named shared
// memory and the named lock of one reference-host instance, reached through
// the instance store qvhost uses (store/store.h), so the ticket table and
// (with one-time use) the record of used tokens are the very blocks qvhost and
// the sign-on module use. The services' results are the store's
// (QV_SVC_RESULT_*; QV_SVC_RESULT_BAD_ARGUMENT also when no instance is
// attached).
#pragma once
#include <qvesm/host_abi.h>

#include <string>

namespace pam_qvesm {

// Attaches this process to the instance's shared memory and lock (kept for the
// life of the process; another name detaches the old one first) and fills
// *services with a level-1 vector over them. false with *why set when the
// instance name is empty. Thread-safe; the services of one attachment are
// safe from any thread (a thread attached to an instance that another thread
// then leaves for a second one finds its calls going to the second).
bool attach_instance(const std::string& instance, ManagerServices* services, std::string* why);

// What the instance's store saw when a service of *services first failed on
// this thread since the last call (the object's owner, mode and size; the pid holding a
// lock and for how long), emptied as it is taken; empty when none failed.
std::string take_instance_error();

}  // namespace pam_qvesm
