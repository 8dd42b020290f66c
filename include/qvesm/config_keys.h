// SPDX-License-Identifier: Apache-2.0
/* QV ESM configuration names: every section and key the module (and the PAM
 * module, which reads the same [Passtoken] settings) looks up through the
 * host's configuration services.
 *
 * The readers take their names from here, and a host's configuration store
 * may use the table below to tell an operator about a key nobody reads (a
 * misspelt SecretFile leaves the key it meant out of force without a word
 * otherwise). A key added to a reader without a line here is reported as
 * unknown by such a store, which is the point: the table cannot drift from
 * what is read.
 *
 * Names compare ignoring ASCII case, as the host's configuration does. C++
 * only (constexpr); nothing here allocates or keeps state.
 */
#ifndef QVESM_CONFIG_KEYS_H
#define QVESM_CONFIG_KEYS_H

#ifdef __cplusplus

#include <cstddef>

namespace qv_config {

inline constexpr char operation[] = "Operation";
inline constexpr char domain[] = "Domain";
inline constexpr char type[] = "Type";
inline constexpr char pam_service[] = "PamService";  // read on Linux only

inline constexpr char passtoken[] = "Passtoken";
inline constexpr char enable[] = "Enable";
inline constexpr char secret_file[] = "SecretFile";
inline constexpr char secret[] = "Secret";
inline constexpr char previous_secret_file[] = "PreviousSecretFile";
inline constexpr char previous_secret[] = "PreviousSecret";
inline constexpr char previous_until[] = "PreviousUntil";
inline constexpr char key_id[] = "KeyId";
inline constexpr char previous_key_id[] = "PreviousKeyId";
inline constexpr char next_secret_file[] = "NextSecretFile";
inline constexpr char next_secret[] = "NextSecret";
inline constexpr char next_key_id[] = "NextKeyId";
inline constexpr char one_time[] = "OneTime";
inline constexpr char max_ahead[] = "MaxAhead";
inline constexpr char token_version[] = "TokenVersion";
inline constexpr char accept_versions[] = "AcceptVersions";
inline constexpr char duration[] = "Duration";
// The used-token store shared by several servers (Linux).
inline constexpr char used_store[] = "UsedStore";
inline constexpr char used_store_prefix[] = "UsedStorePrefix";
inline constexpr char used_store_timeout[] = "UsedStoreTimeout";
inline constexpr char used_store_password_file[] = "UsedStorePasswordFile";
inline constexpr char used_store_user[] = "UsedStoreUser";

struct Key {
  const char* section;
  const char* name;
  // The value is key material itself: a store must not hand it out from a
  // file that others can read or that another user owns.
  bool secret;
};

inline constexpr Key keys[] = {
    {operation, domain, false},
    {operation, type, false},
    {operation, pam_service, false},
    {passtoken, enable, false},
    {passtoken, secret_file, false},
    {passtoken, secret, true},
    {passtoken, previous_secret_file, false},
    {passtoken, previous_secret, true},
    {passtoken, previous_until, false},
    {passtoken, key_id, false},
    {passtoken, previous_key_id, false},
    {passtoken, next_secret_file, false},
    {passtoken, next_secret, true},
    {passtoken, next_key_id, false},
    {passtoken, one_time, false},
    {passtoken, max_ahead, false},
    {passtoken, token_version, false},
    {passtoken, accept_versions, false},
    {passtoken, duration, false},
    {passtoken, used_store, false},
    {passtoken, used_store_prefix, false},
    {passtoken, used_store_timeout, false},
    {passtoken, used_store_password_file, false},
    {passtoken, used_store_user, false},
};

inline constexpr const char* sections[] = {operation, passtoken};

}  // namespace qv_config

#endif /* __cplusplus */

#endif /* QVESM_CONFIG_KEYS_H */
