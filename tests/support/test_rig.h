// A tool job wired to the virtual bus and clock (job_rig.h), in a fresh temporary working
// directory (the job writes "boot_log.txt" to the working directory). Shared by the suites.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/job_rig.h"

// A fresh temporary working directory for the life of the object, and the file helpers
// the suites use in it.
struct TempWorkDir {
  std::filesystem::path previousDir;
  std::filesystem::path dir;

  TempWorkDir() {
    previousDir = std::filesystem::current_path();
    char pattern[] = "/tmp/tavrin-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir = made;
    std::filesystem::current_path(dir);
  }
  ~TempWorkDir() {
    std::filesystem::current_path(previousDir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  static void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }
  static std::string readFile(const std::string& name) {
    std::string text;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      text.append(buffer, n);
    }
    std::fclose(f);
    return text;
  }
};

// The job on the virtual bus, in a fresh working directory of its own.
struct TestRig : TempWorkDir, JobRig {};
