#pragma once
// Each test runs in its own working directory (the assistant's logs and knowledge directory are
// relative to it) with no OLLAMA_* variables set.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

// Keeps in-process record logs off the host's USB storage.
#include "logger/LoggerRead.h"
#include "logger/testing/FakeUsbPlatform.h"

#include "StandIn.h"
#include "assistant/Ollama.h"

class OllamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OLLAMA_HOST", "OLLAMA_PORT", "OLLAMA_MODEL", "OLLAMA_TIMEOUT_SECONDS", "OLLAMA_THREADS"})
      ::unsetenv(v);
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvek-ollama-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(base_);
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static Ollama::Config configFor(int port, int timeoutSeconds = 0) {
    Ollama::Config c;
    c.port = port;
    c.threads = 2;
    c.timeoutSeconds = timeoutSeconds;
    return c;
  }

  std::filesystem::path base_;
  std::filesystem::path oldCwd_;
};
