// SPDX-License-Identifier: Apache-2.0
// The built module loaded by the reference host, as a host would use it, for
// tests that sign users on through the operating system's own services.
#pragma once

#include "host/loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class LoadedModule : public testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A host of its own instance, with config_path as its configuration (none
  // when empty), and the module loaded and initialised in it.
  void start(const std::string& instance, const std::string& config_path) {
    stop();
    std::string error;
    host_ = qvhost::Host::create({.instance = instance, .config_path = config_path, .log = &log_,
                                  .remove_shared_on_close = true},
                                 &error);
    ASSERT_NE(host_, nullptr) << error;
    module_ = qvhost::Module::load(QV_MODULE_PATH, &error);
    ASSERT_NE(module_, nullptr) << error;
    ASSERT_EQ(module_->init(*host_), 0);
    log_.clear();
  }

  void stop() {
    if (module_) module_->terminate();
    module_.reset();
    host_.reset();
  }

  qvhost::Codes sign_on(const std::string& user, const std::string& password,
                        const std::string& new_password = {}) {
    auto request = host_->make_request(
        {.kind = 1, .flags = 0, .user = user, .password = password, .new_password = new_password,
         .group = {}, .data = nullptr, .data_length = 0, .acee = nullptr});
    EXPECT_EQ(module_->request(*request), 0);
    return request->codes();
  }

  qvhost::CaptureSink log_;
  std::unique_ptr<qvhost::Host> host_;
  std::unique_ptr<qvhost::Module> module_;
};
