/*
 * Gives each test an empty temporary folder, reachable as root_ or as text through Root(), and
 * deletes it when the test ends.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvanta/common/file.h"
#include "orvanta/house/house.h"

namespace orvanta::house {

// A data folder of its own for every test.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id keep tests that run at the same time apart.
    root_ = std::filesystem::temp_directory_path() /
            ("orvanta-house-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string Root() const { return root_.string(); }
  // A file that can't be read gives empty text.
  std::string Read(const std::filesystem::path& p) { return ReadWholeFile(p.string()).value_or(""); }
  std::filesystem::path root_;
};

}  // namespace orvanta::house
