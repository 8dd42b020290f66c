// SPDX-License-Identifier: Apache-2.0
// The configuration store's part that is the same on every OS: the files
// kept by path, the handles, the check's messages, and what the store tells
// the operator about a file's names and keys. Reading a file is the OS
// source's (config_inih.cpp, config_win.cpp).
#include "store/store.h"
#include "platform/secret_file.h"

#include <qvesm/config_keys.h>
#include <qvesm/host_abi.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qvhost {

namespace {

// What the store says about one file when it is opened.
struct Report {
  long number;
  long severity;
  std::string text;
};

// Edits (insert, delete, replace one byte) from one folded name to another.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const qv_config::Key* known_key(const std::string& section, const std::string& key) {
  for (const auto& k : qv_config::keys)
    if (ini::fold(k.section) == ini::fold(section) && ini::fold(k.name) == ini::fold(key)) return &k;
  return nullptr;
}

bool known_section(const std::string& section) {
  for (const char* s : qv_config::sections)
    if (ini::fold(s) == ini::fold(section)) return true;
  return false;
}

// The known key nearest to what was written; among equals, one of the
// section it was written in.
const qv_config::Key& nearest_key(const std::string& section, const std::string& key) {
  const qv_config::Key* best = &qv_config::keys[0];
  std::size_t best_distance = SIZE_MAX;
  for (const auto& k : qv_config::keys) {
    const std::size_t d = distance(ini::fold(key), ini::fold(k.name));
    const bool here = ini::fold(k.section) == ini::fold(section);
    if (d < best_distance || (d == best_distance && here)) {
      best = &k;
      best_distance = d;
    }
  }
  return *best;
}

const char* nearest_section(const std::string& section) {
  const char* best = qv_config::sections[0];
  std::size_t best_distance = SIZE_MAX;
  for (const char* s : qv_config::sections) {
    if (const std::size_t d = distance(ini::fold(section), ini::fold(s)); d < best_distance) {
      best = s;
      best_distance = d;
    }
  }
  return best;
}

const char* refusal_cause(int judged) {
  switch (judged) {
    case PLAT_SECRET_UNPROTECTED: return "group or others may read or write the file";
    case PLAT_SECRET_FOREIGN_OWNER: return "the file is owned by another user";
    case PLAT_SECRET_NOT_REGULAR: return "the file is not a regular file";
    case PLAT_SECRET_UNSAFE_LINK: return "the file is reached through a link that is not followed";
    default: return "the file's owner and access could not be seen";
  }
}

// The lines for a file's names, and the keys whose values are not handed
// over (folded, as ini::key_of gives them).
void judge_names(const std::string& path, const std::vector<ini::Name>& names,
                 std::vector<Report>* report, std::set<std::string>* refused) {
  bool judged = false;
  int verdict = PLAT_SECRET_OK;
  PlatSecretSeen seen;
  for (const auto& n : names) {
    if (n.key.empty()) {
      if (!known_section(n.section)) {
        report->push_back({QV_MSG_INIT_WARNING, QV_SEV_WARNING,
                           "unknown section [" + n.section + "] of " + path + " (did you mean [" +
                               nearest_section(n.section) + "]?)"});
      }
      continue;
    }
    // The keys of an unknown section were named with it.
    if (!n.section.empty() && !known_section(n.section)) continue;
    const qv_config::Key* known = known_key(n.section, n.key);
    if (known == nullptr) {
      const qv_config::Key& hint = nearest_key(n.section, n.key);
      std::string text = "unknown key " + n.key;
      text += n.section.empty() ? " outside any section" : " in [" + n.section + "]";
      text += " of " + path + " (did you mean " + hint.name;
      if (ini::fold(hint.section) != ini::fold(n.section))
        text += std::string(" in [") + hint.section + "]";
      text += "?)";
      report->push_back({QV_MSG_INIT_WARNING, QV_SEV_WARNING, std::move(text)});
      continue;
    }
    if (!known->secret || n.empty_value) continue;
    if (!judged) {
      verdict = plat_judge_secret_file(path.c_str(), &seen);
      judged = true;
    }
    if (verdict == PLAT_SECRET_OK) continue;
    refused->insert(ini::key_of(n.section, n.key));
    report->push_back({QV_MSG_INIT_ERROR, QV_SEV_ERROR,
                       std::string(known->name) + " in [" + n.section + "] of " + path +
                           " refused: " + refusal_cause(verdict) + " (" + seen.text +
                           "); the key is not used: write it to a file only its owner can read "
                           "and name that file as " + known->name + "File"});
  }
}

}  // namespace

struct ConfigStore::Impl {
  struct Entry {
    FilePtr file;
    std::vector<Report> report;
    std::set<std::string> refused;
  };
  std::mutex mutex;
  std::map<std::string, Entry> by_path;
  Log log;
};

ConfigStore::ConfigStore(Log log) : impl_(std::make_unique<Impl>()) {
  impl_->log = std::move(log);
}
ConfigStore::~ConfigStore() = default;

int ConfigStore::open(const char* path, void** handle) {
  std::lock_guard guard(impl_->mutex);
  auto it = impl_->by_path.find(path);
  if (it == impl_->by_path.end()) {
    Impl::Entry entry;
    std::vector<ini::Name> names;
    if (const int rc = load(path, &entry.file, &names); rc != 0) return rc;
    judge_names(path, names, &entry.report, &entry.refused);
    it = impl_->by_path.emplace(path, std::move(entry)).first;
  }
  // Each opening is a reader starting on the file: it hears all of it.
  if (impl_->log)
    for (const auto& r : it->second.report) impl_->log(r.number, r.severity, r.text);
  *handle = it->second.file.get();
  return 0;
}

int ConfigStore::value(void* handle, const char* section, const char* key, const char** value) {
  std::lock_guard guard(impl_->mutex);
  for (auto& [path, entry] : impl_->by_path) {
    if (entry.file.get() != handle) continue;
    if (entry.refused.count(ini::key_of(section, key)) != 0) return 1;
    return lookup(*entry.file, section, key, value);
  }
  return 2;
}

bool ConfigStore::check(const std::string& path, std::string* error) {
  std::string why;
  int line = 0;
  const int rc = inspect(path, &why, &line);
  if (rc == 0) return true;
  if (error != nullptr) {
    if (rc == 2 && why.rfind("is not a regular file", 0) == 0)
      *error = "configuration file " + path + " " + why;
    else if (rc == 2)
      *error = "cannot read configuration file " + path + ": " + why;
    else
      *error = "configuration file " + path + " is not well formed (line " + std::to_string(line) + ")";
  }
  return false;
}

}  // namespace qvhost
