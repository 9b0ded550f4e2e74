// A scratch folder for publisher tests, removed afterwards, with small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zir::publish {

// A release stamp (13 digits of Unix milliseconds, in the past) for the
// small release numbers tests count in.
inline std::string TestStamp(int n) { return std::to_string(1766000000000LL + n); }

// Gives a test its own folder in work, which SetUp fills in and TearDown deletes with its
// contents; Write creates missing parent folders, and both helpers keep bytes unchanged.
class PublishFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zir-publish-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, so this must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(work); }
  static void Write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path work;
};

}  // namespace zir::publish
