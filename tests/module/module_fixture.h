// SPDX-License-Identifier: Apache-2.0
// The module driven through the real reference host and real INI files: each
// test writes its configuration into a fresh directory, creates a host of its
// own instance (so shared blocks of other tests never meet) and calls the
// module's entries through its descriptor.
#pragma once
#include "host/loader.h"
#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "module/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file in this test's directory with exactly these bytes; its path.
  std::string write_file(const std::string& name, const std::string& bytes);
  // Writes qvesm.ini with this text and makes the host that names it.
  void configure(const std::string& ini_text);
  // The host without a configuration name in its init block.
  void make_host(const std::string& config_path = "");
  // esm_init with the host's init block and services.
  int init();
  // esm_init with another service vector or init block.
  int init_with(const ManagerServices* services, void* init_block);

  // The installed passtoken key as text (bytes may include NULs).
  static std::string installed_key();
  // The key the facility held when the test started.
  static std::string default_key();
  // True when the facility's lock is free (taken and given back at once).
  bool lock_is_free();

  std::filesystem::path dir;
  qvhost::CaptureSink log;
  std::unique_ptr<qvhost::Host> host;
  std::unique_ptr<qvhost::Module> module;

 private:
  static std::string initial_key_;
  std::vector<std::string> instances_;
};
